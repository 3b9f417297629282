#include "ui/tk/photo.hpp"

#include <tk.h>
// Xlib defines Status as a macro; ours is kelvora::Status.
#undef Status

#include "core/colour.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::ui::tk {

Result<Rgb> parse_hex_colour(const std::string& t) {
  const auto rgb = kelvora::parse_hex_colour(t, kHexTk);
  if (!rgb) return Result<Rgb>::fail("not a colour: " + t);
  return Result<Rgb>::ok(Rgb{(*rgb)[0], (*rgb)[1], (*rgb)[2]});
}

std::string hex_colour(Rgb c) { return format_hex_colour({c.r, c.g, c.b}); }

imaging::Image flatten_opaque(const imaging::Image& img, Rgb bg) {
  using imaging::Mode;
  imaging::Image out = imaging::Image::create(Mode::RGB, img.width(), img.height());
  const int bgc[3] = {bg.r, bg.g, bg.b};
  if (img.mode == Mode::RGBA) {
    // The common case (every drag frame) without the per-pixel mode switch.
    for (int y = 0; y < img.height(); ++y) {
      const uint8_t* s = img.mat.ptr<uint8_t>(y);
      uint8_t* d = out.mat.ptr<uint8_t>(y);
      for (int x = 0; x < img.width(); ++x, s += 4, d += 3) {
        const int a = s[3];
        if (a == 255) {
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
        } else {
          for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((s[c] * a + bgc[c] * (255 - a) + 127) / 255);
        }
      }
    }
    return out;
  }
  for (int y = 0; y < img.height(); ++y) {
    const uint8_t* s = img.mat.ptr<uint8_t>(y);
    uint8_t* d = out.mat.ptr<uint8_t>(y);
    for (int x = 0; x < img.width(); ++x, d += 3) {
      int rgb[3] = {0, 0, 0};
      int a = 255;
      switch (img.mode) {
        case Mode::L: rgb[0] = rgb[1] = rgb[2] = s[x]; break;
        case Mode::LA: rgb[0] = rgb[1] = rgb[2] = s[2 * x]; a = s[2 * x + 1]; break;
        case Mode::RGB: rgb[0] = s[3 * x]; rgb[1] = s[3 * x + 1]; rgb[2] = s[3 * x + 2]; break;
        case Mode::RGBA:
          rgb[0] = s[4 * x]; rgb[1] = s[4 * x + 1]; rgb[2] = s[4 * x + 2]; a = s[4 * x + 3];
          break;
        case Mode::P: {
          size_t i = static_cast<size_t>(s[x]) * 3;
          for (int c = 0; c < 3; ++c) rgb[c] = i + 2 < img.palette.size() ? img.palette[i + c] : 0;
          break;
        }
      }
      for (int c = 0; c < 3; ++c)
        d[c] = static_cast<uint8_t>(a == 255 ? rgb[c] : (rgb[c] * a + bgc[c] * (255 - a) + 127) / 255);
    }
  }
  return out;
}

namespace {

// Writes an opaque block into the photo at (x, y): RGB, or RGBA whose every
// alpha is 255. Tk keeps 4-byte pixels with alpha at offset 3: a whole-width
// RGBA block at x = 0 whose pitch is the photo's is one memcpy in Tk, where 3-byte
// pixels are copied one by one.
Status put_block(Tcl_Interp* interp, Tk_PhotoHandle h, const imaging::Image& rgb, int x, int y) {
  if (rgb.empty()) return Status::success();
  Tk_PhotoImageBlock block{};
  block.pixelPtr = rgb.mat.data;
  block.width = rgb.width();
  block.height = rgb.height();
  block.pitch = static_cast<int>(rgb.mat.step[0]);
  block.pixelSize = rgb.mode == imaging::Mode::RGBA ? 4 : 3;
  block.offset[0] = 0;
  block.offset[1] = 1;
  block.offset[2] = 2;
  block.offset[3] = 3;  // beyond a 3-byte pixelSize: no alpha channel
  if (Tk_PhotoPutBlock(interp, h, &block, x, y, block.width, block.height, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
    std::string msg = Tcl_GetStringResult(interp);
    Tcl_ResetResult(interp);
    return Status::failure(msg);
  }
  return Status::success();
}

imaging::Image opaque_rgb(const imaging::Image& img, Rgb background) {
  imaging::Image rgb = img.mode == imaging::Mode::RGB ? img : flatten_opaque(img, background);
  if (!rgb.mat.isContinuous()) rgb.mat = rgb.mat.clone();
  return rgb;
}

Status put_whole(Tk& tk, const std::string& name, const imaging::Image& rgb) {
  Tcl_Interp* interp = tk.interp();
  Tk_PhotoHandle h = Tk_FindPhoto(interp, name.c_str());
  if (!h) {
    auto r = tk.call({"image", "create", "photo", name});
    if (!r) return Status::failure(r.error());
    h = Tk_FindPhoto(interp, name.c_str());
    if (!h) return Status::failure("no photo " + name);
  }
  // A photo that already has the size keeps it: setting the same size again
  // would still rescan the old pixels and resize every instance (one per
  // frame of a preview adds up).
  int current_width = 0, current_height = 0;
  Tk_PhotoGetSize(h, &current_width, &current_height);
  if ((current_width != rgb.width() || current_height != rgb.height()) &&
      Tk_PhotoSetSize(interp, h, rgb.width(), rgb.height()) != TCL_OK) {
    std::string msg = Tcl_GetStringResult(interp);
    Tcl_ResetResult(interp);
    return Status::failure(msg);
  }
  return put_block(interp, h, rgb, 0, 0);
}

}  // namespace

Status put_photo(Tk& tk, const std::string& name, const imaging::Image& img, Rgb background) {
  return put_whole(tk, name, opaque_rgb(img, background));
}

Status fill_photo_opaque(Tk& tk, const std::string& name, int width, int height,
                         const std::function<void(uint8_t* rgba, size_t pitch)>& fill) {
  if (width <= 0 || height <= 0) return Status::success();
  Tcl_Interp* interp = tk.interp();
  Tk_PhotoHandle h = Tk_FindPhoto(interp, name.c_str());
  int current_width = 0, current_height = 0;
  if (h) Tk_PhotoGetSize(h, &current_width, &current_height);
  if (h && current_width == width && current_height == height) {
    // Tk's own pixels (4 bytes, alpha at 3), written in place: what a put of
    // the same opaque pixels would copy there. The photo stays valid and
    // opaque everywhere (its earlier fills were), so only its instances are
    // brought up to date, as a put ends.
    Tk_PhotoImageBlock b{};
    Tk_PhotoGetImage(h, &b);
    if (b.pixelPtr && b.pixelSize == 4 && b.offset[0] == 0 && b.offset[1] == 1 && b.offset[2] == 2 &&
        b.offset[3] == 3 && b.width == width && b.height == height) {
      fill(b.pixelPtr, static_cast<size_t>(b.pitch));
      Tk_DitherPhoto(h, 0, 0, width, height);
      return Status::success();
    }
  }
  // A new photo or a new size: through Tk_PhotoPutBlock, which sets the size,
  // the valid region and the flags (one copy of 4-byte pixels).
  cv::Mat buffer(height, width, CV_8UC4);
  fill(buffer.data, buffer.step[0]);
  return put_whole(tk, name, imaging::Image::wrap(imaging::Mode::RGBA, buffer));
}

Status put_photo_region(Tk& tk, const std::string& name, const imaging::Image& img, int x, int y, Rgb background) {
  Tcl_Interp* interp = tk.interp();
  Tk_PhotoHandle h = Tk_FindPhoto(interp, name.c_str());
  if (!h) return Status::failure("no photo " + name);
  int width = 0, height = 0;
  Tk_PhotoGetSize(h, &width, &height);
  // Only what lies inside the photo: a region must never grow it.
  const cv::Rect inside = cv::Rect(x, y, img.width(), img.height()) & cv::Rect(0, 0, width, height);
  if (inside.empty()) return Status::success();
  imaging::Image part = img;
  if (inside.width != img.width() || inside.height != img.height())
    part = imaging::Image::wrap(img.mode, img.mat(inside - cv::Point(x, y)));
  return put_block(interp, h, opaque_rgb(part, background), inside.x, inside.y);
}

Result<imaging::Image> read_photo(Tk& tk, const std::string& name) {
  Tk_PhotoHandle h = Tk_FindPhoto(tk.interp(), name.c_str());
  if (!h) return Result<imaging::Image>::fail("no photo " + name);
  Tk_PhotoImageBlock b;
  Tk_PhotoGetImage(h, &b);
  auto out = imaging::Image::create(imaging::Mode::RGBA, b.width, b.height);
  for (int y = 0; y < b.height; ++y) {
    uint8_t* d = out.mat.ptr<uint8_t>(y);
    const unsigned char* row = b.pixelPtr + static_cast<ptrdiff_t>(y) * b.pitch;
    for (int x = 0; x < b.width; ++x) {
      const unsigned char* p = row + static_cast<ptrdiff_t>(x) * b.pixelSize;
      d[4 * x] = p[b.offset[0]];
      d[4 * x + 1] = p[b.offset[1]];
      d[4 * x + 2] = p[b.offset[2]];
      d[4 * x + 3] = b.offset[3] < b.pixelSize ? p[b.offset[3]] : 255;
    }
  }
  return Result<imaging::Image>::ok(std::move(out));
}

}  // namespace kelvora::ui::tk
