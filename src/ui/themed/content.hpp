#pragma once
// Text and image placed inside a themed widget's canvas (internal helper).
// A text that opens with an emoji shows it as a picture beside the rest, when
// the widget has no image of its own (see emoji.hpp).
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
  std::string background;  // the colour behind the content (a picture is made opaque on it)
  // The text is drawn readable on `background` (see readable_text_color);
  // false keeps its colour as given (a disabled control's greyed text).
  bool readable = true;
  // The ratio `readable` asks for; 0: the theme's rule for the font's size.
  double min_contrast = 0;
  // Set by create_content for a leading emoji's picture:
  int gap = 6;               // pixels between image and text
  int first_line_height = 0;  // > 0: the image sits beside the first line of the text
};

// Creates the items (unplaced) and returns the content's size. Replaces a
// leading emoji of the text by its picture (text, photo, size, compound and
// gap of `c` change accordingly). A text colour too faint on the background
// is drawn at the least change that reads (the theme's contrast rule), so a
// colour picked for one appearance stays readable in the other.
// Pixel height of a Tk font, as the themed layer names them ("kv_font_<px>_...")
// or as Tk reports it.
int font_pixels(tk::Tk& tk, const std::string& font);
std::pair<int, int> create_content(tk::Tk& tk, const std::string& canvas, Content& c);
// Moves the items into the box (x, y, w, h) by `anchor` ("center", "w", "ne", ...).
void place_content(tk::Tk& tk, const std::string& canvas, const Content& c, int cw, int ch, int x, int y, int w, int h,
                   const std::string& anchor);

}  // namespace kelvora::ui::themed::detail
