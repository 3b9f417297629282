/*
 * Supplies the tool names shown to the user from one fixed, ordered table and finds a name by its
 * module key.
 */
#include "services/text/compliance_copy.hpp"

namespace kelvora::services {

const std::vector<std::pair<std::string, std::string>>& MODULE_DISPLAY_NAMES() {
  static const std::vector<std::pair<std::string, std::string>> names{
      {"raster_interference", std::string(VISUAL_WATERMARK_DESIGN)},
      {"text_3d_renderer", "3D文字渲染"},
      {"text_fragment_mosaic", "文字错觉拼接"},
      {"phantom_qr", std::string(DUAL_LAYER_VISUAL)},
      {"qr_generator", "二维码生成"},
      {"free_puzzle", "自由拼图"},
      {"background_removal", "智能抠图"},
  };
  return names;
}

// A linear scan is enough for seven entries; the comparison is exact, so a key in another letter
// case comes back unchanged.
std::string module_display_name(std::string_view module_key) {
  for (const auto& [key, name] : MODULE_DISPLAY_NAMES())
    if (key == module_key) return name;
  return std::string(module_key);
}

}  // namespace kelvora::services
