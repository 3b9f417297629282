/*
 * Computes the panel's numbers and texts from plain arguments, without touching a widget or the
 * configuration. The panel passes in measured sizes, slider values or text and applies the results
 * itself. The functions keep no state between calls apart from two constant pattern lists, so they
 * can be called in any order. Out-of-range input is mostly clamped instead of being reported.
 */
#include "tools/designer/panel/panel_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/numeric.hpp"

namespace kelvora::designer {

// A 1000 x 200 photo gives widths 80 to 1000 and heights 24 to 200, as 8 % of 200 is only 16. A
// side of 10 gives 24 for both ends, so the maximum never falls below the minimum.
SizeBounds pattern_size_slider_bounds(const std::optional<std::pair<int, int>>& photo) {
  if (!photo) return {50, 2400, 50, 1600};
  auto side = [](int s) {
    const int lo = std::max<int>(24, static_cast<int>(numeric::round_half_even_int(s * SIZE_SLIDER_MIN_RATIO)));
    return std::pair<int, int>{lo, std::max(lo, s)};
  };
  auto [mw, xw] = side(photo->first);
  auto [mh, xh] = side(photo->second);
  return {mw, xw, mh, xh};
}

std::string format_canvas_size_value(const std::string& axis, double value,
                                     const std::optional<std::pair<int, int>>& photo) {
  // The pixel count is cut but the share uses the uncut value: 599.9 on a side of 1000 reads "599
  // (60%)".
  const auto whole = static_cast<long long>(std::trunc(value));
  std::string text = std::to_string(whole);
  if (!photo) return text;
  const int side = axis == "height" ? photo->second : photo->first;
  const double percent = value / std::max(1, side) * 100.0;
  return text + " (" + std::to_string(numeric::round_half_even_int(percent)) + "%)";
}

double auto_text_size_for_pattern(double w, double h) {
  // The tighter side decides: 600 x 800 gives a scale of 0.5 and a size of about 141.4. Negative
  // sizes count as 0 and end at 64.
  const double scale = std::min(w / std::max(1.0, AUTO_TEXT_BASE_W), h / std::max(1.0, AUTO_TEXT_BASE_H));
  const double size = AUTO_TEXT_BASE_SIZE * std::sqrt(std::max(0.0, scale));
  return std::clamp(size, 64.0, 200.0);
}

std::string format_slider_value(double value, std::optional<int> decimals, bool whole) {
  // An explicit number of decimals wins over the whole flag. Without either, 0.5 shows as "0.50"
  // and 1.5 as "1.5".
  if (decimals) return numeric::fixed_text(value, *decimals);
  if (whole) return std::to_string(static_cast<long long>(value));
  return numeric::fixed_text(value, value <= 1.0 ? 2 : 1);
}

int compact_slider_positions(double min, double max, std::optional<double> step, bool real_max) {
  // The small addition offsets floating-point error: 0.3 / 0.1 comes out just below 3 and would be
  // cut to 2. A zero or negative step counts as no step.
  if (step && *step > 0) return static_cast<int>((max - min) / *step + 1e-9);
  return real_max ? static_cast<int>(std::lround((max - min) * 100)) : static_cast<int>(max - min);
}

double quantize_pattern_value(double value) {
  // Checked first because a clamp lets NaN through; infinity also becomes 0, not 100.
  if (!std::isfinite(value)) return 0.0;
  return numeric::round_to(std::clamp(value, 0.0, 100.0), 1);
}

std::string one_decimal(double v) { return numeric::fixed_text(v, 1); }
std::string two_decimals(double v) { return numeric::fixed_text(v, 2); }

std::string bulge_strength_label(double strength) {
  const double percent = strength * 100.0;
  if (std::fabs(percent) < 0.1) return "平面 (0%)";
  // Only the plus is added here, since a negative number brings its own minus.
  std::string sign = percent > 0 ? "+" : "";
  return std::string(percent > 0 ? "凸起 " : "凹陷 ") + "(" + sign + numeric::fixed_text(percent, 1) + "%)";
}

// Built once and returned by reference. The same strings serve as button texts and as stored
// pattern types, so renaming one also affects the comparisons in the panel.
const std::vector<std::string>& picker_patterns() {
  static const std::vector<std::string> list = {
      "锯齿条纹", "抖动", "条纹", "横纹", "斜线条纹", "网格", "六边形",
      "棋盘格", "摩尔纹方格", "摩尔纹圆形", "摩尔纹六边形", "摩尔纹斜线", "摩尔纹交叉", "织物",
      "随机点", "扫描线", "像素化", "条码", "二维码", "迷宫", "混沌",
      "问心圆", "人字纹", "鱼骨纹", "砖块纹", "三角波", "锯齿波", "菱形纹",
      "交叉线", "斜网点屏", "扭曲网格", "干涉环", "透视网格", "莫尔条纹", "径向波纹",
      "旋转网格", "咖啡墙错觉", "流动波", "李萨如波纹", "圆点阵", "旋涡扭曲", "阿基米德螺旋",
      "方形同心环", "径向网点屏", "条纹扰动", "双向干涉波", "旋转棋盘", "星芒放射", "鱼眼格",
      "剪切波", "五向干涉", "双螺旋", "奢侈品防伪纹", "钞票雕刻纹", "微缩文字纹", "票券安全纹",
      "海报颗粒半调", "等高线纹", "编织网纹", "电路板纹", "细密格纹", "玫瑰网纹", "波点渐变"};
  return list;
}

const std::vector<std::string>& quick_patterns() {
  static const std::vector<std::string> list = {"锯齿条纹", "条纹", "网格", "抖动"};
  return list;
}

DropdownPlacement place_pattern_dropdown(int x, int y, int w, int h, int screen_h, int entries) {
  DropdownPlacement p{};
  p.width = std::min(w, 180);
  p.height = std::min(32 * entries, 320);
  p.x = x;
  const int below = screen_h - (y + h);
  const int above = y;
  // With y 700, h 32 and a screen of 900, 168 pixels remain below; a list 320 high needs 370, so
  // it opens above at y 378. Equal room opens below.
  p.above = below < p.height + 50 && above > below;
  p.y = p.above ? y - p.height - 2 : y + h + 2;
  return p;
}

bool is_blank(const std::string& text) {
  // Empty text counts as blank. The unsigned char matters because isspace is undefined for
  // negative values, which UTF-8 bytes can be.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

int line_rows_for_text(const std::string& text) {
  auto lines = split_lines(text);
  // Trailing blank lines draw nothing, so they get no row; an empty line
  // between two text lines keeps its number, as the renderer counts it.
  while (!lines.empty() && is_blank(lines.back())) lines.pop_back();
  // Text with nothing to draw still keeps one row.
  return std::clamp(static_cast<int>(lines.size()), 1, 10);
}

std::string content_violation_message(const services::ContentCheckDetails& details) {
  std::string msg = "⚠️ 输入内容违规\n\n违规原因：";
  msg += details.reason.empty() ? "内容违规" : details.reason;
  msg += "\n\n";
  if (!details.matched_keywords.empty()) {
    msg += "违规关键词：";
    // At most three keywords are listed, which keeps the message short.
    for (size_t i = 0; i < details.matched_keywords.size() && i < 3; ++i) {
      if (i) msg += ", ";
      msg += details.matched_keywords[i];
    }
    msg += "\n";
  }
  if (!details.matched_patterns.empty())
    msg += "匹配违规模式：" + std::to_string(details.matched_patterns.size()) + "个\n";
  msg += "\n本软件仅限用于版权、隐私与水印保护等合法合规的正常场景。";
  msg += "\n严禁任何违法违规使用，请修改输入内容后重试。";
  return msg;
}

}  // namespace kelvora::designer
