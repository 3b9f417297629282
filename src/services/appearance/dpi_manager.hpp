#pragma once
// Sizes adapted to the screen's DPI scale, and window placement. On high-DPI
// screens adapted sizes get smaller, not larger: above a scale of 1.25 a size
// is divided by the scale times a damping value. The scale and the screen size
// are measured once, on first need, and kept for the process.
//
// The Tk side (placing a real window) is ui/window_placement.hpp; this part is
// pure arithmetic over two measurement sources that tests replace.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/display.hpp"

namespace kelvora::services {

struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
};

class DPIManager {
 public:
  struct Sources {
    std::function<platform::DpiReading()> dpi = platform::measure_dpi_scale;
    std::function<std::optional<platform::ScreenSize>()> screen = platform::screen_size;
  };
  DPIManager() : DPIManager(Sources{}) {}
  explicit DPIManager(Sources sources);

  // Screen DPI / 96, measured once; 1.0 when it cannot be measured.
  double get_dpi_scale();
  // (width, height), measured once; 1920 x 1080 when it cannot be measured.
  std::pair<int, int> get_screen_size();
  std::optional<int> system_dpi();

  // Adapted to the scale (truncated), each side raised to its minimum
  // (content windows 600 x 500, others 300 x 200).
  std::pair<int, int> scale_size(int width, int height, bool is_content_window = false);
  // Capped to a share of the screen by category ("small" 0.25, "medium" 0.35,
  // "large" 0.75 for content windows, 0.6 otherwise; any other text: no cap),
  // then scale_size.
  std::pair<int, int> get_adaptive_size(int base_width, int base_height, std::string_view size_category = "medium",
                                        bool is_content_window = false);
  int get_font_size(int base_size);
  int get_padding(int base_padding);

  // The geometry "{w}x{h}+{x}+{y}" that centres a window of the given size
  // (adapted by scale_size) on its parent, or on the screen without one, kept
  // on the screen. Halves are floored towards minus infinity.
  std::string center_geometry(int width, int height, const std::optional<WindowRect>& parent,
                              bool is_content_window = false);

  // {"dpi_scale", "screen_size": [w, h], "system_dpi" (null when unknown), "platform"}.
  nlohmann::ordered_json get_dpi_info();

 private:
  Sources sources_;
  std::mutex mu_;
  std::optional<double> scale_;
  std::optional<int> system_dpi_;
  std::optional<std::pair<int, int>> screen_;
};

// The one process-wide manager.
DPIManager& dpi_manager();

std::pair<int, int> get_adaptive_size(int width, int height, std::string_view category = "medium",
                                      bool is_content_window = false);
int get_adaptive_font_size(int base_size);
int get_adaptive_padding(int base_padding);
nlohmann::ordered_json get_dpi_info();

}  // namespace kelvora::services
