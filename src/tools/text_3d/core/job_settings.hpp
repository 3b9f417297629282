#pragma once
// The formulas around one render job of the 3D text tool: its default
// configuration, the preview configuration derived from it, the reduced
// configuration of a render inside the application, the cheaper settings of
// a retry after a time-out, the time-out itself, the result cache key, the
// detail line of a failure, and the configuration and timing of the GIF
// export. Pure functions of their arguments (the preview configuration also
// records an unreadable number in the silent-failure log); safe on any
// thread, so the cache key can be formed on the UI thread and the same
// configuration rendered on the render thread.
#include <optional>
#include <string>
#include <string_view>

#include "tools/text_3d/core/render_config.hpp"

namespace kelvora::text_3d {

// The tool's own 28-key configuration, as a new tool and "恢复默认" set it.
Text3DRenderConfig default_tool_config();
// The engine value the tool writes: the renderer of this library.
inline constexpr const char* kDefaultRenderEngine = "zbuffer";

// The preview configuration: a copy of the tool's configuration with
// resolution, figure size, font size, fast flag, text scale and
// supersampling set for a preview. A value that is not a number stops the
// derivation at that step (recorded as a silent failure); the keys replaced
// before it keep their new values.
Text3DRenderConfig build_preview_config(const Text3DRenderConfig& source);

// The configuration of a render inside the application: lower resolution,
// font size and depth, fast quality, no supersampling, no ambient
// occlusion. Unchanged when one of the numbers cannot be read.
Text3DRenderConfig build_reduced_config(const Text3DRenderConfig& config);

// After a time-out: the previous attempt's configuration made cheaper (the
// reductions compound from attempt to attempt).
Text3DRenderConfig build_cheaper_retry_config(const Text3DRenderConfig& config);

// Seconds a render child may take: by GIF grade, quality, depth and font
// size, within 60..300; `warmed_up` after the first successful attempt.
double calculate_dynamic_timeout(const Text3DRenderConfig& config, bool warmed_up);

// The one-entry cache's key: the configuration as JSON text with keys
// sorted and non-ASCII characters kept; nothing when it cannot be written.
std::optional<std::string> render_cache_key(const Text3DRenderConfig& config);

// The second line of the "渲染异常" placeholder: "{type}: {message}" trimmed,
// cut to 120 characters (code points) followed by "…" when longer.
std::string render_error_detail(std::string_view type_name, std::string_view message);
inline constexpr size_t kErrorDetailLimit = 120;

// The GIF export's configuration: a copy of the tool's configuration at the
// light GIF grade (80 dpi, font size at most 100, depth at most 60, fast,
// no supersampling, no ambient occlusion).
Text3DRenderConfig build_gif_config(const Text3DRenderConfig& tool_config);
// The GIF's base render time-out in a child process: at least 120 s.
double gif_render_timeout(const Text3DRenderConfig& gif_config, bool warmed_up);
// Frames of the GIF: `gif_frames` as an integer, 36 when missing, within
// 1..kMaxGifFrames (one frame per degree of the turn at most: a count from a
// damaged configuration must not hold millions of pictures in memory).
long long gif_frame_count(const Text3DRenderConfig& tool_config);
inline constexpr long long kMaxGifFrames = 360;
// Milliseconds per frame: 125 up to 24 frames, 100 up to 36, else 83.
int gif_frame_duration_ms(long long frames);

}  // namespace kelvora::text_3d
