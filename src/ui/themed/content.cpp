#include "ui/themed/content.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string_view>

#include "ui/themed/color.hpp"
#include "ui/themed/emoji.hpp"
#include "ui/themed/text_wrap.hpp"

namespace kelvora::ui::themed::detail {

namespace {

// `text` broken into lines no wider than `width` pixels in `font` by the
// themed rule (text_wrap.hpp), for a text item drawn without Tk's wrapping.
std::string wrapped_for_tk(tk::Tk& tk, const std::string& canvas, const std::string& text, const std::string& font,
                           int width) {
  std::map<std::string, int, std::less<>> widths;  // a line is measured again as it grows
  const MeasureText measure = [&](std::string_view s) {
    auto it = widths.find(s);
    if (it != widths.end()) return it->second;
    int w = 0;
    try {
      // -displayof first: a text such as "-d" is never read as that option.
      w = std::stoi(tk.run({"font", "measure", font, "-displayof", canvas, std::string(s)}));
    } catch (...) {
    }
    return widths.emplace(std::string(s), w).first->second;
  };
  return wrapped_text(text, width, measure);
}

std::pair<int, int> text_size(tk::Tk& tk, const std::string& canvas, const std::string& tag) {
  auto bbox = tk.split_list(tk.run({canvas, "bbox", tag + "_text"}));
  if (!bbox || bbox->size() != 4) return {0, 0};
  return {std::stoi((*bbox)[2]) - std::stoi((*bbox)[0]), std::stoi((*bbox)[3]) - std::stoi((*bbox)[1])};
}
}  // namespace

int font_pixels(tk::Tk& tk, const std::string& font) {
  static const std::string prefix = "kv_font_";
  if (font.rfind(prefix, 0) == 0) {
    int px = 0;
    for (size_t i = prefix.size(); i < font.size() && font[i] >= '0' && font[i] <= '9'; ++i) px = px * 10 + (font[i] - '0');
    if (px > 0) return px;
  }
  auto size = tk.call({"font", "actual", font, "-size"});
  if (!size) return 0;
  try {
    const int n = std::stoi(size.value());
    // Positive sizes are points.
    return n < 0 ? -n : static_cast<int>(std::lround(n * 96.0 / 72.0));
  } catch (...) {
    return 0;
  }
}

std::pair<int, int> create_content(tk::Tk& tk, const std::string& canvas, Content& c) {
  if (c.readable && !c.text.empty()) {
    if (c.min_contrast > 0) {
      auto t = to_rgb(c.color);
      auto b = to_rgb(c.background);
      if (t && b) {
        const tk::Rgb shown = readable_on(t.value(), b.value(), c.min_contrast);
        if (shown != t.value()) c.color = tk::hex_colour(shown);
      }
    } else {
      c.color = readable_text_color(c.color, c.background, font_pixels(tk, c.font));
    }
  }
  if (!c.text.empty() && c.photo.empty()) {
    emoji::Shown shown = emoji::shown(tk, c.text, c.font, c.background);
    c.text = std::move(shown.text);
    if (!shown.photo.empty()) {
      c.photo = shown.photo;
      c.image_w = shown.image_w;
      c.image_h = shown.image_h;
      c.compound = "left";
      c.gap = shown.gap;
      c.first_line_height = shown.line_height;
    }
  } else if (!c.text.empty()) {
    c.text = emoji::text_for_tk(tk, c.text, c.font);
  }
  // The wrap length is the whole content's width: a picture beside the text
  // takes its share of it.
  if (c.wraplength > 0 && !c.photo.empty() && (c.compound == "left" || c.compound == "right"))
    c.wraplength = std::max(1, c.wraplength - c.image_w - c.gap);
  int tw = 0, th = 0;
  if (!c.text.empty()) {
    // Tk's own wrapping (-width) breaks only at blanks and otherwise
    // anywhere, so a Chinese sentence would start a line with "，" or "）":
    // the text is broken by the themed rule and handed over line by line.
    const std::string shown = c.wraplength > 0 ? wrapped_for_tk(tk, canvas, c.text, c.font, c.wraplength) : c.text;
    tk.run({canvas, "create", "text", 0, 0, "-anchor", "nw", "-text", shown, "-font", c.font, "-fill", c.color,
            "-width", 0, "-justify", c.justify, "-tags", tk::Word::list({c.tag, c.tag + "_text"})});
    std::tie(tw, th) = text_size(tk, canvas, c.tag);
  }
  if (!c.photo.empty())
    tk.run({canvas, "create", "image", 0, 0, "-anchor", "nw", "-image", c.photo, "-tags",
            tk::Word::list({c.tag, c.tag + "_image"})});
  int iw = c.photo.empty() ? 0 : c.image_w, ih = c.photo.empty() ? 0 : c.image_h;
  if (!iw || !tw) return {std::max(iw, tw), std::max(ih, th)};
  if (c.compound == "top" || c.compound == "bottom") return {std::max(iw, tw), ih + c.gap + th};
  if (c.compound == "center") return {std::max(iw, tw), std::max(ih, th)};
  return {iw + c.gap + tw, std::max(ih, th)};
}

void place_content(tk::Tk& tk, const std::string& canvas, const Content& c, int cw, int ch, int x, int y, int w, int h,
                   const std::string& anchor) {
  int cx = x + (w - cw) / 2, cy = y + (h - ch) / 2;
  if (anchor != "center") {  // compass anchors: n, ne, e, se, s, sw, w, nw
    if (anchor.find('w') != std::string::npos) cx = x;
    if (anchor.find('e') != std::string::npos) cx = x + w - cw;
    if (anchor.find('n') != std::string::npos) cy = y;
    if (anchor.find('s') != std::string::npos) cy = y + h - ch;
  }
  const bool has_text = !c.text.empty(), has_image = !c.photo.empty();
  int tw = 0, th = 0;
  if (has_text) std::tie(tw, th) = text_size(tk, canvas, c.tag);
  int ix = cx, iy = cy + (ch - c.image_h) / 2, tx = cx, ty = cy + (ch - th) / 2;
  if (has_image && has_text) {
    if (c.compound == "left") {
      tx = cx + c.image_w + c.gap;
      // Beside a text of several lines, an emoji belongs to the first one.
      if (c.first_line_height > 0 && th > c.first_line_height * 3 / 2)
        iy = ty + (c.first_line_height - c.image_h) / 2;
    }
    else if (c.compound == "right") { ix = cx + tw + c.gap; }
    else if (c.compound == "top") { ix = cx + (cw - c.image_w) / 2; iy = cy; tx = cx + (cw - tw) / 2; ty = cy + c.image_h + c.gap; }
    else if (c.compound == "bottom") { tx = cx + (cw - tw) / 2; ty = cy; ix = cx + (cw - c.image_w) / 2; iy = cy + th + c.gap; }
    else { ix = cx + (cw - c.image_w) / 2; tx = cx + (cw - tw) / 2; }
  } else if (has_image) {
    ix = cx;
    iy = cy;
  }
  // The bbox of a text item starts where its anchor is placed.
  if (has_text) tk.run({canvas, "moveto", c.tag + "_text", tx, ty});
  if (has_image) tk.run({canvas, "coords", c.tag + "_image", ix, iy});
  tk.run({canvas, "raise", c.tag});
}

}  // namespace kelvora::ui::themed::detail
