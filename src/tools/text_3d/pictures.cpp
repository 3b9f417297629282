// The 3D text tool's own pictures: the placeholder card that stands in for a
// render (empty text, rendering, time-out, failure) and the intro shown before
// the first render. Both are drawn with the font library's fonts in the
// colours of the appearance the UI thread froze into the palette, so they can
// be drawn on the render or GIF thread.
#include <opencv2/imgproc.hpp>

#include <sstream>

#include "services/fonts/font_manager.hpp"
#include "services/appearance/ui_theme.hpp"
#include "tools/text_3d/text_3d_module.hpp"
#include "ui/themed/color.hpp"

namespace kelvora::text_3d {

namespace {

// Lines and shapes that carry meaning stand out from their background.
constexpr double kGraphicContrast = 3.0;
// The intro's closing note.
constexpr int kNotePixels = 19;

services::TextFontPtr font_at(int px) {
  try {
    return services::FontManager::instance().get_font(px);
  } catch (...) {
    return nullptr;
  }
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (lines.empty()) lines.push_back("");
  return lines;
}

// Lines one below the other, `spacing` pixels between them.
void draw_lines(imaging::Image& img, const services::TextFontPtr& font, const std::string& text, int x, int y,
                int spacing, const std::string& colour) {
  const int step = (font ? font->pixel_size() : 18) + spacing;
  int line_y = y;
  for (const auto& line : split_lines(text)) {
    tools::draw_text(img, font, line, x, line_y, tools::rgb_of(colour));
    line_y += step;
  }
}

bool reports_failure(const std::string& head) {
  for (const char* word : {"异常", "失败", "超时", "错误"})
    if (head.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

IntroPalette intro_palette_for(const std::string& appearance) {
  namespace t = services::ui_theme;
  IntroPalette p;
  p.bg = std::string(t::pick(t::SURFACE_SUNKEN, appearance));
  p.title = std::string(t::pick(t::TEXT, appearance));
  p.muted = std::string(t::pick(t::TEXT_MUTED, appearance));
  p.faint = std::string(t::pick(t::TEXT_FAINT, appearance));
  p.primary = std::string(t::pick(t::PRIMARY, appearance));
  p.primary_text = std::string(t::pick(t::PRIMARY_TEXT, appearance));
  p.divider = std::string(t::pick(t::DIVIDER, appearance));
  p.danger = std::string(t::pick(t::DANGER, appearance));
  p.badge_text = "#FFFFFF";
  // The theme's divider and faint text are meant for quiet marks on a
  // window; drawn into a picture they must still be seen: the rule as a
  // graphic (3:1 against the picture's background), the note as text of the
  // size it has on the card, which shows the picture at about half its size
  // on a small screen.
  namespace th = ui::themed;
  if (auto line = th::to_rgb(p.divider), bg = th::to_rgb(p.bg); line && bg)
    p.divider = ui::tk::hex_colour(th::readable_on(line.value(), bg.value(), kGraphicContrast));
  p.faint = th::readable_text_color(p.faint, p.bg, kNotePixels / 2);
  return p;
}

imaging::Image make_fallback_image(const std::string& message, const IntroPalette& palette) {
  auto img = imaging::Image::create(imaging::Mode::RGB, 640, 360, tools::rgb_of(palette.bg));
  const auto lines = split_lines(message);
  const std::string head = lines.front();
  std::string detail;
  for (size_t i = 1; i < lines.size(); ++i) detail += (i > 1 ? "\n" : "") + lines[i];
  const auto font = font_at(18);
  draw_lines(img, font, head, 24, 24, 6, reports_failure(head) ? palette.danger : palette.title);
  if (!detail.empty()) draw_lines(img, font, detail, 24, 58, 6, palette.muted);
  return img;
}

imaging::Image make_intro_image(const IntroPalette& p) {
  auto img = imaging::Image::create(imaging::Mode::RGB, 1200, 760, tools::rgb_of(p.bg));
  const auto title = font_at(46), subtitle = font_at(22), steps = font_at(25), badge = font_at(20),
             section = font_at(22), note = font_at(kNotePixels);
  tools::draw_text(img, title, "3D 文字渲染", 200, 146, tools::rgb_of(p.title));
  tools::draw_text(img, subtitle, "首次进入 · 三步开始，参数在右侧面板调整", 200, 212, tools::rgb_of(p.muted));
  const char* texts[] = {"在右侧输入文字，选择材质与光源方向", "点击「开始渲染3D文字」，生成带厚度与光照的预览",
                         "满意后点底部「单张导出」保存 PNG 成品"};
  const int ys[] = {296, 358, 420};
  for (int i = 0; i < 3; ++i) {
    const int y = ys[i];
    cv::circle(img.mat, cv::Point(217, y + 17), 17, tools::rgb_of(p.primary), cv::FILLED, cv::LINE_AA);
    const std::string digit = std::to_string(i + 1);
    const auto box = tools::ink_box(badge, digit);
    tools::draw_text(img, badge, digit, 200 + (34 - (box[2] - box[0])) / 2.0 - box[0],
                       y + (34 - (box[3] - box[1])) / 2.0 - box[1], tools::rgb_of(p.badge_text));
    tools::draw_text(img, steps, texts[i], 252, y + 4, tools::rgb_of(p.title));
  }
  // Four pixels high, so that the card, which shows the picture at about
  // half its size on a small screen, still draws the rule in its own colour.
  cv::rectangle(img.mat, cv::Point(200, 505), cv::Point(1000, 508), tools::rgb_of(p.divider), cv::FILLED);
  tools::draw_text(img, section, "内容合规", 200, 544, tools::rgb_of(p.primary_text));
  draw_lines(img, section, "本功能仅可用于合法、自有或已授权内容制作；\n严禁用于诈骗、侵权、伪造或其他违法违规用途。", 200,
             586, 12, p.muted);
  tools::draw_text(img, note, "请遵守用户协议及当地法律法规。", 200, 666, tools::rgb_of(p.faint));
  return img;
}

}  // namespace kelvora::text_3d
