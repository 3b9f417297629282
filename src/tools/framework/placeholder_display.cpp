// Placeholder pictures (empty and error states drawn as ordinary images in
// the colours of the current appearance) and the module's image display.
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "core/colour.hpp"
#include "services/logging/console_print.hpp"
#include "services/fonts/font_manager.hpp"
#include "services/logging/logger.hpp"
#include "services/appearance/ui_theme.hpp"
#include "tools/framework/base_module.hpp"
#include "ui/themed/emoji.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::tools {

namespace {

}  // namespace

// The channels go in as R, G, B because the pictures here are created in Mode::RGB and OpenCV
// writes the values in the order given. Black is passed as the value for text that does not parse.
cv::Scalar rgb_of(const std::string& hex) {
  const Rgb8 c = parse_hex_colour_or(hex, kHexExact, {0, 0, 0});
  return cv::Scalar(c[0], c[1], c[2]);
}

// Draws `text` with its top-left corner at (x, y) in `colour`.
void draw_text(imaging::Image& img, const services::TextFontPtr& font, const std::string& text, double x, double y,
               const cv::Scalar& colour) {
  // font_at returns null when no font can be had; skipping here lets the rest of a placeholder
  // still be drawn.
  if (!font || text.empty()) return;
  imaging::Image mask = font->render_text(text);
  // floor rather than a plain cast, which would round negative positions towards zero: -0.5
  // becomes -1, not 0.
  const int ox = static_cast<int>(std::floor(x)), oy = static_cast<int>(std::floor(y));
  for (int r = 0; r < mask.height(); ++r) {
    const int yy = oy + r;
    // Rows and columns outside the picture are skipped one by one, so text that runs over an edge
    // is cut there instead of writing past the buffer.
    if (yy < 0 || yy >= img.height()) continue;
    const uint8_t* m = mask.mat.ptr<uint8_t>(r);
    // Three interleaved bytes per pixel are assumed below, so `img` must be RGB.
    uint8_t* row = img.mat.ptr<uint8_t>(yy);
    for (int c = 0; c < mask.width(); ++c) {
      const int xx = ox + c;
      if (xx < 0 || xx >= img.width() || m[c] == 0) continue;
      const int a = m[c];
      for (int k = 0; k < 3; ++k) {
        const int bg = row[xx * 3 + k];
        // Blends by the mask's coverage, with 127 added so the division by 255 rounds to nearest:
        // colour 100 on black at coverage 201 gives 20100 + 127 = 20227, or 79, where plain
        // division gives 78. Full coverage yields the colour itself.
        row[xx * 3 + k] = static_cast<uint8_t>((static_cast<int>(colour[k]) * a + bg * (255 - a) + 127) / 255);
      }
    }
  }
}

// The ink box of a text drawn at (0, 0): (x1, y1, x2, y2), exclusive ends.
std::array<int, 4> ink_box(const services::TextFontPtr& font, const std::string& text) {
  // Measures the same mask draw_text would paint, so the numbers can correct for blank margins
  // around the glyphs. No font, or text without ink, gives an all-zero box.
  if (!font) return {0, 0, 0, 0};
  imaging::Image mask = font->render_text(text);
  std::vector<cv::Point> pts;
  cv::findNonZero(mask.mat, pts);
  if (pts.empty()) return {0, 0, 0, 0};
  cv::Rect box = cv::boundingRect(pts);
  // The ends are one past the last inked pixel: ink in columns 2 to 6 has width 5, so x2 is 7.
  return {box.x, box.y, box.x + box.width, box.y + box.height};
}

namespace {

// Small pictures can ask for size 0, such as floor(0.016 * 40), hence the minimum of 1. A failure
// becomes null, which draw_text and ink_box accept.
services::TextFontPtr font_at(int px) {
  try {
    return services::FontManager::instance().get_font(std::max(1, px));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// Reads the live appearance mode on the calling thread. The renderer takes the result as a plain
// value, so drawing can happen elsewhere without touching the theme.
PlaceholderPalette current_placeholder_palette() {
  PlaceholderPalette p;
  try {
    namespace t = services::ui_theme;
    const std::string mode = ui::themed::get_appearance_mode();
    p.background = placeholder_surface_color();
    p.title = std::string(t::pick(t::TEXT, mode));
    p.subtitle = std::string(t::pick(t::TEXT_MUTED, mode));
    p.note = std::string(t::pick(t::TEXT_FAINT, mode));
    p.badge = std::string(t::pick(t::PRIMARY, mode));
    p.divider = std::string(t::pick(t::DIVIDER, mode));
  } catch (...) {
    // A lookup may throw after some fields are set; starting afresh avoids mixing theme colours
    // with defaults.
    p = PlaceholderPalette{};
  }
  return p;
}

std::string placeholder_surface_color() {
  try {
    namespace t = services::ui_theme;
    return std::string(t::pick(t::CANVAS_BG_LIGHT, ui::themed::get_appearance_mode()));
  } catch (...) {
    return "#1C1D1F";
  }
}

// Positions and sizes are fractions of W and H, with sides below 1 raised to 1. For 1200 x 760 the
// margins are at x = 204 and 996, the steps start at y = 296, a badge is 33 wide and steps are 61
// apart.
imaging::Image render_placeholder_image(const PlaceholderText& text, int W, int H, const PlaceholderPalette& pal) {
  W = std::max(1, W);
  H = std::max(1, H);
  auto img = imaging::Image::create(imaging::Mode::RGB, W, H, rgb_of(pal.background));
  // The minimum of 24 keeps the title legible on pictures narrower than about 632 pixels.
  const auto title_font = font_at(std::max(24, static_cast<int>(std::floor(0.038 * W))));
  const auto subtitle_font = font_at(static_cast<int>(std::floor(0.018 * W)));
  const auto step_font = font_at(static_cast<int>(std::floor(0.021 * W)));
  const auto badge_font = font_at(static_cast<int>(std::floor(0.017 * W)));
  const auto note_font = font_at(static_cast<int>(std::floor(0.016 * W)));
  const int left = static_cast<int>(std::floor(0.17 * W));
  const int right = W - left;
  draw_text(img, title_font, text.title, left, std::floor(0.19 * H), rgb_of(pal.title));
  if (!text.subtitle.empty()) draw_text(img, subtitle_font, text.subtitle, left, std::floor(0.28 * H), rgb_of(pal.subtitle));
  int y = static_cast<int>(std::floor(0.39 * H));
  const int badge = static_cast<int>(std::floor(0.028 * W));
  int number = 1;
  for (const auto& step : text.steps) {
    // The filled circle inscribed in the square (left, y)-(left + badge, y + badge).
    const double r = badge / 2.0;
    // With left 204 and badge 33, r is 16.5: the centre rounds to x = 221 and the radius is cut to
    // 16.
    cv::circle(img.mat, cv::Point(static_cast<int>(std::lround(left + r)), static_cast<int>(std::lround(y + r))),
               static_cast<int>(std::floor(r)), rgb_of(pal.badge), cv::FILLED, cv::LINE_8);
    const std::string num = std::to_string(number++);
    const auto box = ink_box(badge_font, num);
    // Centres the ink, not the mask: box[0] and box[1] take off the blank margin. Ink from 2 to 12
    // in a badge of 33 gives (33 - 10) / 2 - 2 = 9.5, so the mask starts at left + 9 and the ink
    // at left + 11.
    draw_text(img, badge_font, num, left + (badge - (box[2] - box[0])) / 2.0 - box[0],
              y + (badge - (box[3] - box[1])) / 2.0 - box[1], cv::Scalar(255, 255, 255));
    draw_text(img, step_font, step, left + badge + static_cast<int>(std::floor(0.015 * W)), y + 0.1 * badge,
              rgb_of(pal.title));
    y += static_cast<int>(std::floor(1.85 * badge));
  }
  if (!text.note.empty()) {
    // The note follows the steps but goes no lower than 86% of the height. At height 760, three
    // steps leave y = 479 and the note at 524; six would give 707, so 653 is used.
    const int line = std::min(static_cast<int>(std::floor(0.86 * H)), y + static_cast<int>(std::floor(0.06 * H)));
    if (!text.steps.empty()) {
      // The divider sits 5% of the height above the note and is left out when there are no steps
      // to separate it from.
      const int ly = line - static_cast<int>(std::floor(0.05 * H));
      cv::line(img.mat, cv::Point(left, ly), cv::Point(right, ly), rgb_of(pal.divider), 1, cv::LINE_8);
    }
    draw_text(img, note_font, text.note, left, line, rgb_of(pal.note));
  }
  return img;
}

imaging::Image BaseAlgorithmModule::build_placeholder_image(const std::string& title, const std::string& subtitle,
                                                            const std::vector<std::string>& steps,
                                                            const std::string& note, std::pair<int, int> size) const {
  return render_placeholder_image({title, subtitle, steps, note}, size.first, size.second,
                                  current_placeholder_palette());
}

// A null image or missing canvas changes nothing, so current_image keeps the last real picture. It
// is recorded even without a preview component, since the resize path reads it.
void BaseAlgorithmModule::display_image(ImagePtr image) {
  if (canvas.empty() || !image) return;
  current_image = image;
  if (simple_preview) simple_preview->display_image(image);
}

// Shows the existing picture again for the new size; nothing is generated.
void BaseAlgorithmModule::update_image_on_canvas_resize() {
  if (current_image && !canvas.empty()) display_image(current_image);
}

void BaseAlgorithmModule::set_preview_fast_resample(bool fast) {
  if (simple_preview) simple_preview->preview_fast_resample = fast;
}

void BaseAlgorithmModule::refit_preview() { update_image_on_canvas_resize(); }

// Neither branch generates an image here: without a preview component the current picture is
// merely shown again.
void BaseAlgorithmModule::force_immediate_preview_update() {
  if (simple_preview)
    simple_preview->force_immediate_update();
  else
    update_image_on_canvas_resize();
}

// Draws straight on the canvas and leaves current_image alone, so a later resize hands the last
// picture to the preview again.
void BaseAlgorithmModule::show_error_in_canvas(const std::string& message) {
  if (canvas.empty()) return;
  try {
    auto& t = tk();
    t.run({canvas, "delete", "all"});
    int w = 0, h = 0;
    if (auto r = t.call({"winfo", "width", canvas})) w = std::atoi(r.value().c_str());
    if (auto r = t.call({"winfo", "height", canvas})) h = std::atoi(r.value().c_str());
    // Tk reports a size of 1 for a window not yet laid out, and a failed query leaves 0. Either
    // one replaces both sides, putting the text at (200, 150).
    if (w <= 1 || h <= 1) w = 400, h = 300;
    t.run({canvas, "create", "text", w / 2, h / 2, "-text", ui::themed::emoji::text_for_tk(t, message, "Arial 14"),
           "-fill", "red", "-font", ui::tk::Word::list({"Arial", "14"}), "-anchor", "center"});
  } catch (const std::exception& e) {
    services::filtered_print(std::string("显示错误信息失败: ") + e.what(), "ERROR");
  }
}

}  // namespace kelvora::tools
