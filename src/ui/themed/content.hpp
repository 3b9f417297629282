#pragma once
// Text and image placed inside a themed widget's canvas (internal helper).
#include <string>

#include "ui/tk/tk.hpp"

namespace kelvora::ui::themed::detail {

struct Content {
  std::string text;
  std::string font;        // Tk font name
  std::string color;       // text colour
  std::string photo;       // Tk photo name or ""
  int image_w = 0, image_h = 0;
  std::string compound = "left";  // image side: left, right, top, bottom, center
  int wraplength = 0;
  std::string justify = "left";
  std::string tag = "content";
};

// Creates the items (unplaced) and returns the content's size.
std::pair<int, int> create_content(tk::Tk& tk, const std::string& canvas, const Content& c);
// Moves the items into the box (x, y, w, h) by `anchor` ("center", "w", "ne", ...).
void place_content(tk::Tk& tk, const std::string& canvas, const Content& c, int cw, int ch, int x, int y, int w, int h,
                   const std::string& anchor);

}  // namespace kelvora::ui::themed::detail
