#pragma once
// The designer's image pipeline: the standalone layout (pattern and text on a
// canvas), the embedded layout (a pattern layer carrying the text, placed on
// a copy of the photo straight or through the warp hooks), the background cut
// layout, the export render with its fallback, and the error image.
//
// Entry points (any thread; see render_context.hpp for the life of a render):
//   render_preview(ctx)             the picture for the current configuration
//   render_export_image(ctx)        one clean render (no handles, full quality)
//   prepare_export_image(ctx, pv)   up to two clean renders, then the handle-free preview
//   create_error_image(...)         the white picture with the error lines
#include "tools/designer/core/compositor/render_context.hpp"
#include "tools/designer/core/compositor/text_blend.hpp"
#include "tools/designer/core/raster_config.hpp"
#include "raster/compositor/text_mask.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvora::designer {

inline constexpr const char* kDesignerLogTag = "光栅化干扰";

struct RenderOutcome {
  // The picture; null when the render was superseded or failed.
  imaging::ImagePtr image;
  // The same picture without edit handles (the same pointer when none were
  // drawn): what an export may fall back to.
  imaging::ImagePtr image_without_handles;
  bool superseded = false;
  // The failure text when the render failed (the caller logs it).
  std::string error;
  RenderEffects effects;
};

// The text layers of a quick picture of a slider move, kept for the next
// quick picture: a slider changes only its pattern's own sub-configuration,
// so the text (its three layers and what the blend derives from them) stays
// the same while the rest of the configuration, the size and the fonts do.
// Text that draws random numbers (fragments) is never kept. Immutable once
// made; renders share it through their context.
struct TextLayerMemo {
  raster::Config settings;  // text_layer_settings of the configuration the layers were drawn for
  int width = 0;
  int height = 0;
  std::vector<std::pair<int, services::TextFontPtr>> fonts;  // the fonts asked for, by pixel size
  raster::TextLayers layers;
  BlendTextPrep blend;
};
// What the text layers depend on in the configuration: all of it but the
// patterns' own sub-configurations ("<type>_config" maps).
raster::Config text_layer_settings(const raster::Config& config);
// Whether `config` holds exactly `settings` besides its patterns' own
// sub-configurations, in the same order (a reordered configuration counts
// as different: the layers are then drawn again).
bool same_text_layer_settings(const raster::Config& config, const raster::Config& settings);

// A picture that carries the smaller picture it was enlarged from (the quick
// picture of a slider move is blended at half size and enlarged by repeating
// pixels). A display scales the smaller one: fewer pixels to read, and a
// smooth enlargement instead of scaling repeated pixels. Any other holder
// sees an ordinary picture of the full size.
imaging::ImagePtr picture_with_source(imaging::Image picture, std::shared_ptr<const imaging::Image> source);
// The smaller picture `picture` was enlarged from, or null.
const imaging::Image* picture_source(const imaging::ImagePtr& picture);

// A render of the designer's picture for the preview (or, with
// `flags.clean`, for an export). Never throws: a failure leaves `image`
// null and fills `error`.
RenderOutcome render_preview(const RenderContext& ctx);

// One clean render: `ctx` with `flags.clean` forced on. A failure is logged
// as "导出图渲染失败，将回退到屏幕预览图: {e}" and gives a null image.
RenderOutcome render_export_image(const RenderContext& ctx);

struct ExportOutcome {
  imaging::ImagePtr image;  // null: nothing can be exported
  bool used_preview = false;  // the clean renders failed and the preview was taken
  // What the user must be told (empty when the clean render succeeded).
  std::string user_message;
  RenderEffects effects;
};

inline constexpr const char* kExportUsedPreviewMessage = "导出图重新渲染失败，已回退使用屏幕预览图";
inline constexpr const char* kExportFailedMessage = "导出图渲染失败，且没有可用的屏幕预览图，无法导出";

// Up to two clean renders; when both fail, the last on-screen picture
// without edit handles (`preview_without_handles`), with the user told so.
// A preview carrying handles must not be passed here.
ExportOutcome prepare_export_image(const RenderContext& ctx, imaging::ImagePtr preview_without_handles);

// White RGB picture of width x height with the error lines drawn in red
// ("⚠️ 模块加载错误", "", message, "", "请尝试重新启动程序").
imaging::Image create_error_image(const std::string& message, int width, int height, const raster::FontSource& font = {});

// ---- Layout helpers (pure) ---------------------------------------------------

struct EmbeddedPadding {
  int pad_x = 0;
  int pad_y = 0;
  int inner_width = 1;
  int inner_height = 1;
  bool operator==(const EmbeddedPadding&) const = default;
};
EmbeddedPadding get_embedded_content_padding(long long width, long long height);

// A transparent RGBA image of the outer size with `inner` composed at (pad_x, pad_y).
imaging::Image compose_embedded_pattern_with_padding(const imaging::Image& inner, int outer_width, int outer_height,
                                                     int pad_x, int pad_y);

// The base with `layer` blended in at (x, y) by `overlay_blend_mode`
// ("正片叠底" multiplies, anything else is normal) and strength s. An RGBA
// layer turns the base RGBA (keeping its alpha); other layers give RGB.
imaging::Image apply_pattern_blending(const imaging::Image& base, const imaging::Image& layer, int x, int y,
                                      double strength, const std::string& overlay_blend_mode);
// The same with strength and mode read from the configuration.
imaging::Image apply_pattern_blending(const imaging::Image& base, const imaging::Image& layer, int x, int y,
                                      const raster::Config& config);

// ---- One render ----------------------------------------------------------------

// The working state of one render: its context, its pattern engine and the
// text layers handed from the text mask to the blend. Lives on the rendering
// thread only; never shared.
class Compositor {
 public:
  explicit Compositor(const RenderContext& ctx);  // ctx must outlive this object
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  const RenderContext& context() const { return ctx_; }
  const raster::Config& config() const { return ctx_.config; }

  // The layouts; nothing when superseded.
  std::optional<imaging::Image> generate_image();
  std::optional<imaging::Image> create_standalone_layout();
  std::optional<imaging::Image> create_embedded_layout();
  std::optional<imaging::Image> create_bg_texture_embed_layout();
  std::optional<imaging::Image> generate_embedded_pattern_with_text(int outer_width, int outer_height,
                                                                    double scale_ratio = 1.0);
  imaging::Image overlay_pattern_at_position(const imaging::Image& base, const imaging::Image& layer, int x, int y);

  // The steps the layouts chain.
  imaging::Image generate_pattern(int width, int height);
  imaging::Image generate_text_mask(int width, int height);  // also sets text_layers()
  // The same for a quick picture: the context's kept layers when they fit,
  // else drawn afresh and handed back (effects().text_memo) to be kept.
  imaging::Image quick_text_mask(int width, int height);
  imaging::Image blend_pattern_and_text(const imaging::Image& pattern, const imaging::Image& text_mask);

  bool should_abort_generation() const { return ctx_.superseded(); }
  raster::TextLayers& text_layers() { return layers_; }
  RenderEffects& effects() { return effects_; }
  // The picture before the edit handles (set by the embedded layout).
  const std::optional<imaging::Image>& image_without_handles() const { return without_handles_; }
  // The smaller picture the last layout enlarged (a quick picture), or null.
  const std::shared_ptr<const imaging::Image>& display_source() const { return display_source_; }

  raster::FontSource font_source() const;
  std::string current_pattern_color();

 private:
  const RenderContext& ctx_;
  std::unique_ptr<PatternEngine> engine_;
  raster::TextLayers layers_;
  // What the blend derived from layers_ earlier (kept layers only), or null.
  std::shared_ptr<const TextLayerMemo> layers_memo_;
  RenderEffects effects_;
  std::optional<imaging::Image> without_handles_;
  std::shared_ptr<const imaging::Image> display_source_;
};

}  // namespace kelvora::designer
