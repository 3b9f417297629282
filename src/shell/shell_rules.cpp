/*
 * Turns plain text, colours and pixel sizes into the values the window's widgets are given. The
 * functions keep no state and touch no widget, so they can be called in any order. Unusable input
 * gives a fallback instead of an error: blank status text, an unknown icon name or an unknown
 * appearance label each have a default. Sizes and positions are held to limits, so a tiny window
 * still yields usable numbers.
 */
#include "shell/shell_rules.hpp"

#include <algorithm>
#include <vector>

#include "core/colour.hpp"
#include "services/appearance/ui_theme.hpp"

namespace kelvora::shell {

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string normalize_status_text(const std::string& text) {
  // The bar has room for one line: a status of several lines shows its first
  // (its headline; the tools put details on the lines below).
  std::string t = trim(text);
  // The first trim has removed leading blank lines, so this newline ends the first line that has
  // text: "\n\nA \nB" gives "A".
  if (const auto end = t.find('\n'); end != std::string::npos) t = trim(t.substr(0, end));
  if (t.empty()) return "已就绪";
  std::vector<std::string> pieces;
  size_t start = 0;
  // "A || B|" yields the pieces "A", "", "B" and "", and comes out as "A | B". A bar at the very
  // end is fine, as substr accepts a start equal to the length.
  for (;;) {
    const auto bar = t.find('|', start);
    std::string piece = trim(t.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (pieces.empty()) return "已就绪";
  std::string out = pieces.front();
  for (size_t i = 1; i < pieces.size(); ++i) out += " | " + pieces[i];
  return out;
}

std::string scale_color(const std::string& color, double factor) {
  const auto rgb = parse_hex_colour(color, kHexExact);
  if (!rgb) return color;
  Rgb8 scaled;
  // Clamped as an int before the narrowing: 255 * 1.1 gives 280, which would wrap to 24 in a
  // uint8_t. Fractions are cut, so 101 * 0.7 gives 70.
  for (int i = 0; i < 3; ++i) scaled[i] = static_cast<uint8_t>(std::clamp(int(double((*rgb)[i]) * factor), 0, 255));
  return format_hex_colour(scaled);
}

int function_column_width_for(int window_width) {
  int w = window_width;
  if (w <= 1) w = services::ui_theme::WINDOW_BASE_WIDTH;
  const int available = w - services::ui_theme::SIDEBAR_WIDTH - 560;
  // The minimum is applied last, so it wins even when a narrow window makes the available width
  // negative.
  return std::max(services::ui_theme::FUNCTION_WIDTH_MIN, std::min(services::ui_theme::FUNCTION_WIDTH_MAX, available));
}

std::pair<int, int> unified_dialog_size(int main_w, int main_h, int width, int height) {
  main_w = std::max(1, main_w);
  main_h = std::max(1, main_h);
  // On a 1000 x 700 window a request for 1200 x 200 becomes 960 x 240. The floor of 320 x 240
  // holds even when the window itself is smaller.
  const int max_w = std::max(320, main_w - 40), max_h = std::max(240, main_h - 40);
  return {std::max(320, std::min(width, max_w)), std::max(240, std::min(height, max_h))};
}

std::string message_box_icon(const std::string& icon) {
  if (icon == "warning") return "⚠️";
  if (icon == "error") return "❌";
  if (icon == "question") return "❓";
  return "ℹ️";
}

std::string message_box_size_class(int base_w, int base_h) {
  return (base_w > 420 || base_h > 220) ? "medium" : "small";
}

std::string version_label_text(const std::string& version) {
  const std::string v = trim(version);
  if (v.empty()) return "";
  if (v[0] == 'v' || v[0] == 'V') return v;
  return "v" + v;
}

std::pair<int, int> centre_on_window(int mx, int my, int mw, int mh, int cw, int ch) {
  mw = std::max(1, mw);
  mh = std::max(1, mh);
  int x = mx + (mw - cw) / 2;
  int y = my + (mh - ch) / 2;
  // Floor division for negative halves (a child larger than the window).
  if ((mw - cw) < 0 && (mw - cw) % 2 != 0) x -= 1;
  if ((mh - ch) < 0 && (mh - ch) % 2 != 0) y -= 1;
  // For a child larger than the window both bounds meet at mx, so its left edge lines up with the
  // window's.
  x = std::clamp(x, mx, mx + std::max(0, mw - cw));
  y = std::clamp(y, my, my + std::max(0, mh - ch));
  return {x, y};
}

std::pair<int, int> centre_on_screen(int sw, int sh, int cw, int ch) {
  return {std::max(0, (sw - cw) / 2), std::max(0, (sh - ch) / 2)};
}

std::pair<int, int> recorder_position(int mx, int my, int mw, int mh, int rw, int rh) {
  const int x = mx + std::max(0, (mw - rw) / 2);
  // The outer max keeps the title bar on the screen: my = 10 with equal heights gives -14, raised
  // to 0.
  const int y = std::max(0, my + std::max(0, (mh - rh) / 2) - 24);
  return {x, y};
}

std::string appearance_mode_for_label(const std::string& label) {
  // These texts must match the values of the sidebar's appearance menu exactly, or a choice there
  // falls through to the default.
  if (label == "浅色") return "light";
  if (label == "深色") return "dark";
  if (label == "系统") return "system";
  return std::string(services::ui_theme::DEFAULT_APPEARANCE);
}

}  // namespace kelvora::shell
