#pragma once
// Anti-aliased rounded boxes on a Tk canvas.
//
// A box is drawn as four small corner photos (rendered here with 8x8
// supersampling, the colour behind the box blended into the outside of each
// arc) plus plain rectangles for the straight parts. Corner photos are shared
// by every box with the same radius, border and colours.
#include <string>

#include "imaging/image.hpp"
#include "ui/tk/photo.hpp"

namespace kelvora::ui::tk {
class Tk;
}

namespace kelvora::ui::themed {

struct BoxStyle {
  int x = 0, y = 0, w = 0, h = 0;
  int radius = 0;        // clamped to half the shorter side
  int border = 0;        // border width
  tk::Rgb fill;          // inside the border
  tk::Rgb border_color;
  tk::Rgb behind;        // what shows outside the rounded corners
};

// The whole box as an RGB image (what draw_box puts on screen).
imaging::Image render_box(const BoxStyle& s);

// A box style from colour texts ("#rrggbb" or a Tk colour name; an unknown
// colour reads as black). An empty border colour means the fill colour.
BoxStyle make_box(int x, int y, int w, int h, int radius, const std::string& fill, const std::string& behind,
                  int border = 0, const std::string& border_color = "");

// Draws the box on `canvas` with items tagged `tag`.
void draw_box(tk::Tk& tk, const std::string& canvas, const std::string& tag, const BoxStyle& s);

}  // namespace kelvora::ui::themed
