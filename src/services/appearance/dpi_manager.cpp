/*
 * Shrinks window sizes, fonts and paddings as the DPI scale rises, and works out centred window
 * positions. The sizing methods draw on two lazily measured values, the scale and the screen size,
 * which one mutex guards and which stay fixed once stored. A requested size is first capped by the
 * screen share, then scaled, then raised to its minimum. The free functions at the end forward to
 * one process-wide manager.
 */
#include "services/appearance/dpi_manager.hpp"

#include <algorithm>

#include "core/numeric.hpp"
#include "services/logging/console_print.hpp"

namespace kelvora::services {

DPIManager::DPIManager(Sources sources) : sources_(std::move(sources)) {}

// The lock is held during the measurement, so threads arriving together wait for one result. A
// failed measurement is stored as 1.0 and not tried again.
double DPIManager::get_dpi_scale() {
  std::lock_guard lk(mu_);
  if (!scale_) {
    double s = 1.0;
    try {
      platform::DpiReading r = sources_.dpi();
      s = r.scale;
      system_dpi_ = r.system_dpi;
      if (!r.error.empty()) {
        console_print("DPI 检测异常: " + r.error);
        s = 1.0;
      }
    } catch (const std::exception& e) {
      console_print(std::string("DPI 检测异常: ") + e.what());
      s = 1.0;
    }
    // Written as a negated comparison so that NaN is caught as well.
    if (!(s > 0.0)) s = 1.0;  // a zero or negative reading would divide sizes by nothing
    scale_ = s;
  }
  return *scale_;
}

std::optional<int> DPIManager::system_dpi() {
  // Runs the measurement that fills system_dpi_. It must come before the lock, because it takes
  // the same non-recursive mutex.
  get_dpi_scale();
  std::lock_guard lk(mu_);
  return system_dpi_;
}

std::pair<int, int> DPIManager::get_screen_size() {
  std::lock_guard lk(mu_);
  if (!screen_) {
    std::pair<int, int> size{1920, 1080};
    try {
      if (auto s = sources_.screen(); s && s->width > 0 && s->height > 0) size = {s->width, s->height};
    } catch (...) {
    }
    screen_ = size;
  }
  return *screen_;
}

// At scale 2, 1000 x 800 becomes 625 x 500 for an ordinary window (divided by 1.6). For a content
// window, divided by 1.8, it becomes 555 x 444 and is then raised to 600 x 500. A scale of exactly
// 1.25 changes nothing.
std::pair<int, int> DPIManager::scale_size(int width, int height, bool is_content_window) {
  const double s = get_dpi_scale();
  double factor = 1.0;
  if (s > 1.5)
    factor = 1.0 / (s * (is_content_window ? 0.9 : 0.8));
  else if (s > 1.25)
    factor = 1.0 / (s * (is_content_window ? 0.95 : 0.9));
  int w = static_cast<int>(width * factor);
  int h = static_cast<int>(height * factor);
  const int min_w = is_content_window ? 600 : 300, min_h = is_content_window ? 500 : 200;
  return {std::max(w, min_w), std::max(h, min_h)};
}

std::pair<int, int> DPIManager::get_adaptive_size(int base_width, int base_height, std::string_view category,
                                                  bool is_content_window) {
  auto [sw, sh] = get_screen_size();
  double share = 0.0;
  if (category == "small")
    share = 0.25;
  else if (category == "medium")
    share = 0.35;
  else if (category == "large")
    share = is_content_window ? 0.75 : 0.6;
  int w = base_width, h = base_height;
  if (share > 0.0) {
    w = std::min(w, static_cast<int>(sw * share));
    h = std::min(h, static_cast<int>(sh * share));
  }
  // The minimum is applied after the cap and can exceed it: "small" on 1920 x 1080 caps at 480 x
  // 270, yet a content window still gets 600 x 500.
  return scale_size(w, h, is_content_window);
}

int DPIManager::get_font_size(int base) {
  const double s = get_dpi_scale();
  int size = base;
  if (s > 1.5)
    size = static_cast<int>(base * 0.9);
  else if (s > 1.25)
    size = static_cast<int>(base * 0.95);
  // The lower bound holds at any scale, so a base of 6 gives 8 even at scale 1.
  return std::max(size, 8);
}

int DPIManager::get_padding(int base) {
  const double s = get_dpi_scale();
  // Truncated with no lower bound: 12 becomes 9 here and 10 in the middle band, and 1 becomes 0.
  if (s > 1.5) return static_cast<int>(base * 0.8);
  if (s > 1.25) return static_cast<int>(base * 0.9);
  return base;
}

std::string DPIManager::center_geometry(int width, int height, const std::optional<WindowRect>& parent,
                                        bool is_content_window) {
  // Centring uses the adapted size, since that is the size written into the geometry. At scale 1,
  // 801 x 600 on a 1920 x 1080 screen gives "801x600+559+240".
  auto [w, h] = scale_size(width, height, is_content_window);
  auto [sw, sh] = get_screen_size();
  int64_t x, y;
  if (parent) {
    x = parent->x + numeric::floor_div(int64_t(parent->width) - w, 2);
    y = parent->y + numeric::floor_div(int64_t(parent->height) - h, 2);
  } else {
    x = numeric::floor_div(int64_t(sw) - w, 2);
    y = numeric::floor_div(int64_t(sh) - h, 2);
  }
  // The outer max wins when the window is larger than the screen, so its top left corner stays at
  // 0 and the excess runs off the right or bottom.
  x = std::max<int64_t>(0, std::min<int64_t>(x, sw - w));
  y = std::max<int64_t>(0, std::min<int64_t>(y, sh - h));
  return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
}

nlohmann::ordered_json DPIManager::get_dpi_info() {
  nlohmann::ordered_json info;
  info["dpi_scale"] = get_dpi_scale();
  auto [w, h] = get_screen_size();
  info["screen_size"] = {w, h};
  auto dpi = system_dpi();
  info["system_dpi"] = dpi ? nlohmann::ordered_json(*dpi) : nlohmann::ordered_json(nullptr);
  info["platform"] = platform::os_name();
  return info;
}

DPIManager& dpi_manager() {
  // Never deleted, so it remains usable while other static objects are being destroyed at exit.
  static DPIManager* instance = new DPIManager();
  return *instance;
}

std::pair<int, int> get_adaptive_size(int w, int h, std::string_view c, bool content) {
  return dpi_manager().get_adaptive_size(w, h, c, content);
}
int get_adaptive_font_size(int base) { return dpi_manager().get_font_size(base); }
int get_adaptive_padding(int base) { return dpi_manager().get_padding(base); }
nlohmann::ordered_json get_dpi_info() { return dpi_manager().get_dpi_info(); }

}  // namespace kelvora::services
