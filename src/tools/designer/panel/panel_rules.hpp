#pragma once
// The designer panel's number and text rules, free of any widget: slider
// bounds and labels for the pattern area, the automatic text size, the value
// label format of the compact slider rows, quantising of pattern values, the
// picker list, the line rows that follow the text, the pop-up placement and
// the content warning text. The panel and its tests share them.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "raster/compositor/text_mask.hpp"
#include "services/text/content_filter.hpp"
#include "tools/designer/core/photo_support.hpp"
#include "tools/designer/core/raster_config.hpp"

namespace kelvora::designer {

// ---- pattern area size ----
struct SizeBounds {
  int min_w, max_w, min_h, max_h;
};
// SIZE_SLIDER_MIN_RATIO and SIZE_SLIDER_DEFAULT_RATIO: photo_support.hpp.
inline constexpr double AUTO_TEXT_BASE_W = 1200.0;
inline constexpr double AUTO_TEXT_BASE_H = 800.0;
// AUTO_TEXT_BASE_SIZE: raster_config.hpp.

// Without a photo 50-2400 by 50-1600; with a photo of W x H each minimum is
// the larger of 24 and 8 % of the side (rounded, halves to even) and each
// maximum the larger of the minimum and the side.
SizeBounds pattern_size_slider_bounds(const std::optional<std::pair<int, int>>& photo);

// "1200" outside the photo mode; "600 (60%)" in it (share of the photo side,
// rounded with halves to even). `axis` is "width" or "height".
std::string format_canvas_size_value(const std::string& axis, double value,
                                     const std::optional<std::pair<int, int>>& photo);

// 200 * sqrt(min(w / 1200, h / 800)), clipped to 64..200.
double auto_text_size_for_pattern(double w, double h);

// ---- compact slider row ----
// With decimals: exactly that many. Otherwise a real value at most 1.0 shows
// two decimals, a larger one one decimal; a whole-number value shows itself.
std::string format_slider_value(double value, std::optional<int> decimals = std::nullopt, bool whole = false);
// Positions of a row: with a step (max - min) / step cut to a whole number;
// without, (max - min) * 100 for a real maximum, else max - min.
int compact_slider_positions(double min, double max, std::optional<double> step, bool real_max);

// A pattern slider value: clamped to 0..100 and rounded to 0.1 (halves to even).
double quantize_pattern_value(double value);

// A number with one decimal ("0.3", "1.0").
std::string one_decimal(double v);
std::string two_decimals(double v);

// "平面 (0%)" below 0.1 %, else "凸起 (+25.0%)" or "凹陷 (-25.0%)".
std::string bulge_strength_label(double strength);

// ---- pattern picker ----
// The 63 entries of the pop-up list, in list order.
const std::vector<std::string>& picker_patterns();
// The quick row: "锯齿条纹", "条纹", "网格", "抖动".
const std::vector<std::string>& quick_patterns();

struct DropdownPlacement {
  int x, y, width, height;
  bool above;
};
// Width min(w, 180), height min(32 * entries, 320); opens above when the room
// below is short of height + 50 and there is more room above.
DropdownPlacement place_pattern_dropdown(int x, int y, int w, int h, int screen_h, int entries);

// ---- text ----
// Lines as the renderer counts them (every line, empty ones included).
using raster::split_lines;
// Rows of the per-line size block: one per line the renderer draws, 1..10.
int line_rows_for_text(const std::string& text);
bool is_blank(const std::string& text);

// The designer's content warning ("内容违规警告") for a blocked text.
std::string content_violation_message(const services::ContentCheckDetails& details);

}  // namespace kelvora::designer
