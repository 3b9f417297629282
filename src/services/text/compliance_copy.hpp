#pragma once
// The user-visible names of the tools, kept in one place so that the sidebar,
// the module host's status lines and the tools' own titles use the same words.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::services {

inline constexpr std::string_view VISUAL_WATERMARK_DESIGN = "视觉水印设计";
inline constexpr std::string_view DUAL_LAYER_VISUAL = "双层视觉图";
inline constexpr std::string_view DUAL_BACKGROUND_IMAGE = "双背景图像";
inline constexpr std::string_view DUAL_LAYER_QR = "双层二维码";

// Module key -> display name, in sidebar order.
const std::vector<std::pair<std::string, std::string>>& MODULE_DISPLAY_NAMES();

// The display name of a module key, or the bare key when it has none.
std::string module_display_name(std::string_view module_key);

// The designer's two emoji forms: the sidebar button carries U+1F5BC alone,
// the tool's title U+1F5BC U+FE0F.
inline constexpr std::string_view FRAMED_PICTURE_PLAIN = "\U0001F5BC";
inline constexpr std::string_view FRAMED_PICTURE_EMOJI = "\U0001F5BC\uFE0F";

}  // namespace kelvora::services
