/*
 * Converts images between modes, reduces them to palettes, blends them and turns them. Conversions
 * without a direct route go through an RGBA copy, made by to_rgba and reduced again by from_rgba,
 * which hands palette targets to quantize. The blending functions bring their inputs to RGBA
 * first, clip the placed rectangle to the target, and then run a row routine over the overlap.
 * They write into the target passed to them, while alpha_composite works on a converted copy.
 * Pixels are reached row by row because a matrix may have padding between rows.
 */
#include "imaging/convert.hpp"
#include "imaging/picture_buffer.hpp"

#include <libimagequant.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "core/race_checks.hpp"

namespace kelvora::imaging {
namespace {

bool has_alpha(Mode m) { return m == Mode::LA || m == Mode::RGBA; }

// Any mode to RGBA (the hub of the conversions that are not a direct copy).
Image to_rgba(const Image& src) {
  Image out = Image::create(Mode::RGBA, src.width(), src.height());
  const int w = src.width();
  for (int y = 0; y < src.height(); ++y) {
    const uint8_t* s = src.mat.ptr<uint8_t>(y);
    uint8_t* d = out.mat.ptr<uint8_t>(y);
    switch (src.mode) {
      // Grey is repeated in the three colours. The luma weights add up to 1000, so from_rgba gets
      // exactly the same grey value back.
      case Mode::L:
        for (int x = 0; x < w; ++x, d += 4) d[0] = d[1] = d[2] = s[x], d[3] = 255;
        break;
      case Mode::LA:
        for (int x = 0; x < w; ++x, d += 4, s += 2) d[0] = d[1] = d[2] = s[0], d[3] = s[1];
        break;
      case Mode::RGB:
        for (int x = 0; x < w; ++x, d += 4, s += 3) d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
        break;
      case Mode::RGBA:
        std::copy(s, s + 4 * w, d);
        break;
      case Mode::P: {
        const auto& pal = src.palette;
        // The palette holds RGB triples, so n is the number of whole entries; 30 bytes make 10
        // colours.
        const size_t n = pal.size() / 3;
        for (int x = 0; x < w; ++x, d += 4) {
          const uint8_t i = s[x];
          if (i < n) {
            d[0] = pal[3 * i], d[1] = pal[3 * i + 1], d[2] = pal[3 * i + 2];
          } else {
            d[0] = d[1] = d[2] = 0;  // an index past the palette shows black
          }
          // A transparency of -1 means no transparent index and matches no pixel, since an index
          // is 0 to 255. This test does not depend on the palette's length.
          d[3] = (i == src.transparency) ? 0 : 255;
        }
        break;
      }
    }
  }
  return out;
}

// Expects RGBA input, since the loops step through it 4 bytes at a time. RGBA and P targets return
// before the loop, so the switch needs only the other three modes.
Image from_rgba(const Image& rgba, Mode to) {
  if (to == Mode::RGBA) return rgba;
  if (to == Mode::P) return quantize(rgba, 256);
  Image out = Image::create(to, rgba.width(), rgba.height());
  const int w = rgba.width();
  for (int y = 0; y < rgba.height(); ++y) {
    const uint8_t* s = rgba.mat.ptr<uint8_t>(y);
    uint8_t* d = out.mat.ptr<uint8_t>(y);
    switch (to) {
      case Mode::L:
        for (int x = 0; x < w; ++x, s += 4) d[x] = luma(s[0], s[1], s[2]);
        break;
      case Mode::LA:
        for (int x = 0; x < w; ++x, s += 4, d += 2) d[0] = luma(s[0], s[1], s[2]), d[1] = s[3];
        break;
      case Mode::RGB:
        for (int x = 0; x < w; ++x, s += 4, d += 3) d[0] = s[0], d[1] = s[1], d[2] = s[2];
        break;
      default:
        break;
    }
  }
  return out;
}

// Grey images become P through the identity grey ramp, so nothing is lost.
Image grey_to_p(const Image& src) {
  Image out = Image::create(Mode::P, src.width(), src.height());
  out.palette.resize(768);
  // Index i shows grey i, which lets the pixel loops below store grey values directly as indices.
  for (int i = 0; i < 256; ++i) out.palette[3 * i] = out.palette[3 * i + 1] = out.palette[3 * i + 2] = uint8_t(i);
  if (src.mode == Mode::L) {
    src.mat.copyTo(out.mat);
    return out;
  }
  // LA: alpha below 128 becomes a transparent index; take the grey value used
  // least so that no visible pixel changes more than needed.
  std::array<uint64_t, 256> hist{};
  bool any_clear = false;
  for (int y = 0; y < src.height(); ++y) {
    const uint8_t* s = src.mat.ptr<uint8_t>(y);
    for (int x = 0; x < src.width(); ++x) {
      // Clear pixels stay out of the histogram because their grey value is never shown.
      if (s[2 * x + 1] < 128) any_clear = true;
      else ++hist[s[2 * x]];
    }
  }
  int clear = -1;
  // The first of the least used values wins. If visible pixels use only greys 0 to 9, index 10 has
  // a count of zero and is taken without changing any of them.
  if (any_clear) clear = int(std::min_element(hist.begin(), hist.end()) - hist.begin());
  for (int y = 0; y < src.height(); ++y) {
    const uint8_t* s = src.mat.ptr<uint8_t>(y);
    uint8_t* d = out.mat.ptr<uint8_t>(y);
    for (int x = 0; x < src.width(); ++x) {
      uint8_t v = s[2 * x];
      if (s[2 * x + 1] < 128) v = uint8_t(clear);
      else if (v == clear) v = uint8_t(clear > 0 ? clear - 1 : clear + 1);  // keep the clear index free
      d[x] = v;
    }
  }
  out.transparency = clear;
  return out;
}

// These deleters let unique_ptr own the libimagequant handles, so they are also freed when
// quantize throws.
struct LiqAttrDel { void operator()(liq_attr* a) const { liq_attr_destroy(a); } };
struct LiqImageDel { void operator()(liq_image* a) const { liq_image_destroy(a); } };
struct LiqResultDel { void operator()(liq_result* a) const { liq_result_destroy(a); } };

}  // namespace

// Works in two stages: a first scan collects the distinct colours, and if they fit they become the
// palette unchanged. Otherwise libimagequant computes a palette and maps the pixels to it. A
// source that is already P is only copied.
Image quantize(const Image& src, int max_colors) {
  // The upper limit is 256 because an index is stored in one byte.
  max_colors = std::clamp(max_colors, 2, 256);
  if (src.mode == Mode::P) return src.clone();
  Image rgba = to_rgba(src);
  const int w = rgba.width(), h = rgba.height();
  const bool alpha = has_alpha(src.mode);

  // First try the exact colours, in the order they appear.
  bool clear_needed = false;
  std::unordered_map<uint32_t, int> index;
  std::vector<uint8_t> palette;
  bool exact = true;
  for (int y = 0; y < h && exact; ++y) {
    const uint8_t* s = rgba.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x, s += 4) {
      // The colour under a clear pixel is not collected, so hidden colours take no palette entry.
      if (alpha && s[3] < 128) {
        clear_needed = true;
        continue;
      }
      // Packs the colour into one number, so 0x12, 0x34, 0x56 becomes 0x123456. Alpha is left out,
      // so pixels that differ only in alpha share an entry.
      const uint32_t key = uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
      if (index.count(key)) continue;
      // Checked before adding, so a new colour is refused once the palette is full. Colours
      // already known passed the test above and never end the scan.
      if (int(index.size()) + (clear_needed ? 1 : 0) >= max_colors) {
        exact = false;
        break;
      }
      // The number stored is the colour's position in the palette, so the map and the palette must
      // grow together.
      index.emplace(key, int(index.size()));
      palette.insert(palette.end(), {s[0], s[1], s[2]});
    }
  }
  // Catches a clear pixel that turns up after the colours have filled the palette: with a limit of
  // 4, four colours and then a clear pixel need 5 entries, which the test inside the loop does not
  // see.
  if (exact && int(index.size()) + (clear_needed ? 1 : 0) > max_colors) exact = false;

  Image out = Image::create(Mode::P, w, h);
  if (exact) {
    int clear = -1;
    if (clear_needed) {
      // The transparent entry follows the last colour: with 10 colours it is index 10 and the
      // palette has 33 bytes. The checks above keep it at 255 or less.
      clear = int(index.size());
      palette.insert(palette.end(), {0, 0, 0});
    }
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = rgba.mat.ptr<uint8_t>(y);
      uint8_t* d = out.mat.ptr<uint8_t>(y);
      for (int x = 0; x < w; ++x, s += 4) {
        if (alpha && s[3] < 128) {
          d[x] = uint8_t(clear);
        } else {
          // The lookup finds an entry for each pixel that gets here, because an exact result means
          // the first scan covered the whole image with the same alpha test.
          d[x] = uint8_t(index[uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2]]);
        }
      }
    }
    out.palette = std::move(palette);
    out.transparency = clear;
    return out;
  }

  // More colours than fit: an adaptive palette from libimagequant, opaque
  // colours only; the clear pixels get one index of their own.
  Image opaque = rgba.clone();
  for (int y = 0; y < h; ++y) {
    uint8_t* s = opaque.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x, s += 4) s[3] = 255;
  }
  // libimagequant is given one pointer and reads the rows as a single block without padding.
  if (!opaque.mat.isContinuous()) opaque.mat = opaque.mat.clone();
  std::unique_ptr<liq_attr, LiqAttrDel> attr(liq_attr_create());
  liq_set_max_colors(attr.get(), max_colors - (clear_needed ? 1 : 0));
  std::unique_ptr<liq_image, LiqImageDel> limg(liq_image_create_rgba(attr.get(), opaque.mat.data, w, h, 0));
  liq_result* raw = nullptr;
  if (!limg || liq_image_quantize(limg.get(), attr.get(), &raw) != LIQ_OK || !raw)
    throw std::runtime_error("colour quantisation failed");
  // Takes ownership at once. It is declared after the image and the attributes, so it is destroyed
  // before them.
  std::unique_ptr<liq_result, LiqResultDel> res(raw);
  liq_set_dithering_level(res.get(), 0.0f);
  // The remapping writes w * h indices in one run, so the target needs unpadded rows as well.
  if (!out.mat.isContinuous()) out.mat = out.mat.clone();
  liq_write_remapped_image(res.get(), limg.get(), out.mat.data, size_t(w) * size_t(h));
  // Read after the remapping, which may still refine the palette; entries taken earlier might not
  // match the indices written.
  const liq_palette* lp = liq_get_palette(res.get());
  out.palette.clear();
  for (unsigned i = 0; i < lp->count; ++i)
    out.palette.insert(out.palette.end(), {lp->entries[i].r, lp->entries[i].g, lp->entries[i].b});
  if (clear_needed) {
    const int clear = int(lp->count);
    out.palette.insert(out.palette.end(), {0, 0, 0});
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = rgba.mat.ptr<uint8_t>(y);
      uint8_t* d = out.mat.ptr<uint8_t>(y);
      for (int x = 0; x < w; ++x, s += 4)
        if (s[3] < 128) d[x] = uint8_t(clear);
    }
    out.transparency = clear;
  }
  return out;
}

// Tries the cheap cases in turn and leaves the remaining pairs, such as P to RGB or RGBA to LA, to
// the RGBA route at the end.
Image convert(const Image& src, Mode to) {
  if (src.mode == to) return src.clone();
  if (to == Mode::P && (src.mode == Mode::L || src.mode == Mode::LA)) return grey_to_p(src);
  // Direct paths for the common cheap cases.
  // One pass into an unfilled matrix: a fill first would write every byte
  // twice, which on picture-sized images costs as much as the conversion.
  if (src.mode == Mode::RGBA && to == Mode::RGB) {
    // cvtColor keeps a target that already has the right size and type, so this matrix must match
    // exactly or OpenCV would allocate another one.
    cv::Mat out = new_picture_matrix(src.height(), src.width(), CV_8UC3);
    cv::cvtColor(src.mat, out, cv::COLOR_RGBA2RGB);
    return Image::wrap(Mode::RGB, std::move(out));
  }
  if ((src.mode == Mode::RGB || src.mode == Mode::RGBA) && to == Mode::L) {
    // Straight to grey, without the RGBA copy of the general path (a quarter
    // of the memory traffic on large photos); the same luma values.
    Image out = Image::create(Mode::L, src.width(), src.height());
    // The step is 3 or 4 bytes, so one loop serves both modes; the alpha of RGBA is stepped over.
    const int step = src.channels();
    for (int y = 0; y < src.height(); ++y) {
      const uint8_t* s = src.mat.ptr<uint8_t>(y);
      uint8_t* d = out.mat.ptr<uint8_t>(y);
      for (int x = 0; x < src.width(); ++x, s += step) d[x] = luma(s[0], s[1], s[2]);
    }
    return out;
  }
  if (src.mode == Mode::LA && to == Mode::L) {
    Image out = Image::create(Mode::L, src.width(), src.height());
    cv::extractChannel(src.mat, out.mat, 0);
    return out;
  }
  if (src.mode == Mode::RGB && to == Mode::RGBA) {
    cv::Mat out = new_picture_matrix(src.height(), src.width(), CV_8UC4);
    cv::cvtColor(src.mat, out, cv::COLOR_RGB2RGBA);  // alpha 255
    return Image::wrap(Mode::RGBA, std::move(out));
  }
  return from_rgba(to_rgba(src), to);
}

Image alpha_composite(const Image& dst, const Image& src) {
  if (dst.width() != src.width() || dst.height() != src.height())
    throw std::invalid_argument("alpha_composite needs two images of the same size");
  // The blend runs on this converted copy, so the caller's dst keeps its pixels.
  Image out = convert(dst, Mode::RGBA);
  alpha_composite_at(out, src, 0, 0);
  return out;
}

namespace {

// Divides by 255 with shifts. Callers add the half for rounding first: 65025 + 128 = 65153 gives
// (254 + 65153) >> 8 = 255.
KELVORA_UNCHECKED_PIXEL_LOOP inline uint32_t div255(uint32_t a) { return ((a >> 8) + a) >> 8; }

// One row of `n` RGBA pixels of `s` composited over `d`.
KELVORA_UNCHECKED_PIXEL_LOOP void composite_row(const uint8_t* s, uint8_t* d, int n) {
  constexpr uint32_t kBits = 7;
  for (int x = 0; x < n; ++x, s += 4, d += 4) {
    const uint32_t sa = s[3];
    // A clear source leaves the target pixel alone. It also keeps outa255 above zero for the
    // division below.
    if (sa == 0) continue;
    if (sa == 255) {
      // What the formula below gives for an opaque source, exactly: the source.
      std::memcpy(d, s, 4);
      continue;
    }
    // The weights are fixed-point numbers with 7 extra bits. For source alpha 128 over an opaque
    // target, blend is 32385, outa255 is 65025, coef1 is 16384 and coef2 is 16256. White over
    // black then gives 128, and the alpha stays 255.
    const uint32_t blend = d[3] * (255 - sa);
    const uint32_t outa255 = sa * 255 + blend;
    // The product fits 32 bits: at the largest alpha left here, 254, it is 2114092800.
    const uint32_t coef1 = sa * 255 * 255 * (1u << kBits) / outa255;
    // The two weights always add up to 255 * 128, so blending equal colours returns the same
    // colour.
    const uint32_t coef2 = 255 * (1u << kBits) - coef1;
    for (int c = 0; c < 3; ++c) {
      const uint32_t t = s[c] * coef1 + d[c] * coef2;
      d[c] = uint8_t(div255(t + (0x80u << kBits)) >> kBits);
    }
    d[3] = uint8_t(div255(outa255 + 0x80));
  }
}

// One row of `n` RGBA pixels of `s` pasted into `d` through the mask row `m`.
KELVORA_UNCHECKED_PIXEL_LOOP void paste_row(const uint8_t* s, const uint8_t* m, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i) {
    const uint32_t k = m[i], inv = 255 - k;
    for (int c = 0; c < 4; ++c) {
      // (t + 128) · 257 >> 16 is t / 255 rounded, exactly, for t ≤ 255 · 255.
      const uint32_t t = s[4 * i + c] * k + d[4 * i + c] * inv + 128;
      d[4 * i + c] = uint8_t((t + (t >> 8)) >> 8);
    }
  }
}

}  // namespace

void alpha_composite_at(Image& dst, const Image& src_in, int ox, int oy) {
  if (dst.mode != Mode::RGBA) dst = convert(dst, Mode::RGBA);
  const Image src = src_in.mode == Mode::RGBA ? src_in : convert(src_in, Mode::RGBA);
  // The overlap in target coordinates. A source 10 wide placed at x = -3 covers columns 0 to 6,
  // and reading starts at its column 3.
  const int x0 = std::max(0, ox), y0 = std::max(0, oy);
  const int x1 = std::min(dst.width(), ox + src.width()), y1 = std::min(dst.height(), oy + src.height());
  // Without this return a negative width would become a huge size in the casts below. An empty
  // height needs no test, since the row loop then does not run.
  if (x1 <= x0) return;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* s = src.mat.ptr<uint8_t>(y - oy) + 4 * (x0 - ox);
    uint8_t* d = dst.mat.ptr<uint8_t>(y) + 4 * x0;
    const int n = x1 - x0;
    race_checks::declare_read(s, size_t(n) * 4);
    race_checks::declare_write(d, size_t(n) * 4);
    composite_row(s, d, n);
  }
}

void masked_paste(Image& canvas, const Image& piece_in, const cv::Mat& mask, int ox, int oy) {
  // The mask is read with the same offsets as the piece, so a smaller one would be read past its
  // end.
  if (mask.type() != CV_8UC1 || mask.cols != piece_in.width() || mask.rows != piece_in.height())
    throw std::invalid_argument("masked_paste needs an 8-bit one-channel mask of the piece's size");
  if (canvas.mode != Mode::RGBA) canvas = convert(canvas, Mode::RGBA);
  const Image piece = piece_in.mode == Mode::RGBA ? piece_in : convert(piece_in, Mode::RGBA);
  const int x0 = std::max(0, ox), y0 = std::max(0, oy);
  const int x1 = std::min(canvas.width(), ox + piece.width()), y1 = std::min(canvas.height(), oy + piece.height());
  if (x1 <= x0) return;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* s = piece.mat.ptr<uint8_t>(y - oy) + 4 * (x0 - ox);
    const uint8_t* m = mask.ptr<uint8_t>(y - oy) + (x0 - ox);
    uint8_t* d = canvas.mat.ptr<uint8_t>(y) + 4 * x0;
    const int n = x1 - x0;
    race_checks::declare_read(s, size_t(n) * 4);
    race_checks::declare_read(m, size_t(n));
    race_checks::declare_write(d, size_t(n) * 4);
    paste_row(s, m, d, n);
  }
}

void masked_paste(Image& canvas, const Image& piece_in, int x, int y) {
  // Converted here because the mask comes from channel 3; the call below then finds RGBA and does
  // not convert again.
  const Image piece = piece_in.mode == Mode::RGBA ? piece_in : convert(piece_in, Mode::RGBA);
  cv::Mat alpha;
  cv::extractChannel(piece.mat, alpha, 3);
  // The piece's alpha is weighted by itself: 128 pasted on a clear canvas leaves 64, not 128.
  masked_paste(canvas, piece, alpha, x, y);
}

cv::Mat multiply_truncating(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type() || a.depth() != CV_8U)
    throw std::invalid_argument("multiply_truncating needs two 8-bit matrices of one size and type");
  cv::Mat out(a.size(), a.type());
  // Counts bytes rather than pixels, so one loop handles any number of channels.
  const int n = a.cols * a.channels();
  for (int y = 0; y < a.rows; ++y) {
    const uint8_t* p = a.ptr<uint8_t>(y);
    const uint8_t* q = b.ptr<uint8_t>(y);
    uint8_t* d = out.ptr<uint8_t>(y);
    for (int i = 0; i < n; ++i) d[i] = uint8_t(uint32_t(p[i]) * q[i] / 255u);
  }
  return out;
}

Image flatten(const Image& src, std::array<uint8_t, 3> bg) {
  // RGB and grey have no alpha, so the background cannot show through and no blending is needed.
  if (src.mode == Mode::RGB) return src.clone();
  if (src.mode == Mode::L) return convert(src, Mode::RGB);
  Image rgba = to_rgba(src);
  Image out = Image::create(Mode::RGB, src.width(), src.height());
  for (int y = 0; y < src.height(); ++y) {
    const uint8_t* s = rgba.mat.ptr<uint8_t>(y);
    uint8_t* d = out.mat.ptr<uint8_t>(y);
    for (int x = 0; x < src.width(); ++x, s += 4, d += 3) {
      const uint32_t a = s[3];
      // Adding 127 before the division rounds to the nearest value: 200 at alpha 128 over 255
      // gives 58112 / 255 = 227. Alpha 255 returns the colour itself and alpha 0 the background.
      for (int c = 0; c < 3; ++c) d[c] = uint8_t((s[c] * a + bg[c] * (255 - a) + 127) / 255);
    }
  }
  return out;
}

Image transpose(const Image& src, Transpose op) {
  Image out;
  out.mode = src.mode;
  // Only pixel positions change, so palette indices keep their meaning and the palette and
  // transparent index are carried over as they are.
  out.palette = src.palette;
  out.transparency = src.transparency;
  switch (op) {
    case Transpose::FlipLeftRight: cv::flip(src.mat, out.mat, 1); break;
    case Transpose::FlipTopBottom: cv::flip(src.mat, out.mat, 0); break;
    case Transpose::Rotate90: cv::rotate(src.mat, out.mat, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    case Transpose::Rotate180: cv::rotate(src.mat, out.mat, cv::ROTATE_180); break;
    case Transpose::Rotate270: cv::rotate(src.mat, out.mat, cv::ROTATE_90_CLOCKWISE); break;
    case Transpose::Transpose: cv::transpose(src.mat, out.mat); break;
    // Mirrors across the other diagonal: the rows a b / c d transpose to a c / b d, and the half
    // turn makes them d b / c a.
    case Transpose::Transverse: {
      cv::Mat t;
      cv::transpose(src.mat, t);
      cv::rotate(t, out.mat, cv::ROTATE_180);
      break;
    }
  }
  return out;
}

Image apply_orientation(const Image& src, int orientation) {
  switch (orientation) {
    case 2: return transpose(src, Transpose::FlipLeftRight);
    case 3: return transpose(src, Transpose::Rotate180);
    case 4: return transpose(src, Transpose::FlipTopBottom);
    case 5: return transpose(src, Transpose::Transpose);
    // The names count counter-clockwise, so the 90 degrees clockwise of orientation 6 is
    // Rotate270, and orientation 8 is Rotate90.
    case 6: return transpose(src, Transpose::Rotate270);
    case 7: return transpose(src, Transpose::Transverse);
    case 8: return transpose(src, Transpose::Rotate90);
    default: return src.clone();
  }
}

}  // namespace kelvora::imaging
