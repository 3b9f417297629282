#pragma once
// How a text with emoji reaches Tk (UI thread only).
//
// Tk must never be handed the colour emoji font (see emoji_render.hpp), so:
// - A text's leading emoji (the icon of a label, button, card title or
//   sidebar entry) becomes a colour picture at the text's font size, shown
//   beside the rest of the text (-image with -compound left), when it asks
//   for the picture look (emoji_text.hpp) or Tk has no outline glyph for it.
// - Any other emoji stays in the text when Tk's font fallback reaches an
//   outline glyph for it; otherwise it is left out, with one blank beside
//   it, since a canvas or label text cannot carry a picture in its middle.
// - Variation selectors (U+FE0E, U+FE0F) never reach Tk.
// Pictures become Tk photos made opaque against the background they are
// shown on; photos are kept per interpreter and per (emoji, size,
// background), so a redraw or an appearance switch back costs a lookup.
#include <string>
#include <string_view>

#include "ui/tk/tk.hpp"

namespace kelvora::ui::themed::emoji {

// What a widget shows for a text.
struct Shown {
  std::string text;   // for Tk
  std::string photo;  // the leading emoji's picture, or ""
  int image_w = 0, image_h = 0;
  int gap = 0;          // pixels between picture and text
  int line_height = 0;  // of the font: the picture sits beside the first line
};

// `text` drawn in the Tk font `font` on `background` ("#rrggbb"). Without a
// background no picture is made (only the text is cleaned).
Shown shown(tk::Tk& tk, std::string_view text, const std::string& font, const std::string& background);

// The text alone, for places that cannot carry a picture.
std::string text_for_tk(tk::Tk& tk, std::string_view text, const std::string& font);

// The emoji a picture made here shows ("" for any other photo): lets a reader
// of the canvas (tests, diagnostics) tell which emoji stands beside a text.
std::string emoji_of_photo(tk::Tk& tk, const std::string& photo);

// Appends the options of a plain Tk label or button showing `text` to
// `command`: -text, -image (the leading emoji's picture, or "") and, with a
// picture, -compound left.
void add_text_options(tk::Tk& tk, tk::Words& command, std::string_view text, const std::string& font,
                      const std::string& background);

}  // namespace kelvora::ui::themed::emoji
