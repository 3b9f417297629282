#pragma once
// Images into Tk photos.
//
// Tk blends a photo with transparent pixels itself, about ten times slower
// than an opaque one, so every image is made opaque here first: transparency
// is composited onto a given background colour (the colour of whatever the
// photo is shown on) before Tk_PhotoPutBlock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "imaging/image.hpp"

namespace kelvora::ui::tk {

class Tk;

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// "#RRGGBB" (or "#RGB") -> colour; nullopt-like failure for anything else.
Result<Rgb> parse_hex_colour(const std::string& text);
std::string hex_colour(Rgb c);

// Any image mode -> opaque RGB: alpha composited onto `background`
// (out = (src*a + bg*(255-a) + 127) / 255 per channel), grey replicated,
// palette looked up.
imaging::Image flatten_opaque(const imaging::Image& img, Rgb background);

// Puts `img` into the photo `name` (created when missing), resizing the photo
// to the image. Transparent parts show `background`.
Status put_photo(Tk& tk, const std::string& name, const imaging::Image& img, Rgb background);

// Shows a width × height opaque picture in the photo `name` (created when
// missing), as put_photo of the same pixels would: `fill` writes its rows of
// 4-byte RGBA pixels, every alpha 255, `pitch` bytes apart. When the photo
// already has that size, `fill` writes straight into the pixels Tk keeps and
// Tk only redraws its instances (no copy, no widening of 3-byte pixels); the
// photo must then have been filled whole and opaque before (by put_photo or
// this), and whatever shows it must be told it changed (a canvas image item:
// its itemconfigure). Otherwise one put of the filled pixels.
Status fill_photo_opaque(Tk& tk, const std::string& name, int width, int height,
                         const std::function<void(uint8_t* rgba, size_t pitch)>& fill);

// Puts `img` into the existing photo `name` with its top-left corner at
// (x, y), leaving the rest of the photo as it is; parts outside the photo are
// dropped (the photo keeps its size). A redraw of a changed rectangle.
Status put_photo_region(Tk& tk, const std::string& name, const imaging::Image& img, int x, int y, Rgb background);

// The photo's pixels as RGBA (for tests and exports of what is shown).
Result<imaging::Image> read_photo(Tk& tk, const std::string& name);

}  // namespace kelvora::ui::tk
