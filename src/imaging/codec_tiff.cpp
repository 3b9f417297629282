// TIFF through libtiff on memory buffers, with per-handle error handlers (no
// global state, nothing printed). 8-bit grey/RGB/palette strips are read as
// they are; everything else goes through libtiff's RGBA reader.
#include "imaging/codec_internal.hpp"
#include "imaging/convert.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kelvora::imaging::detail {
namespace {

// Reads and writes TIFF in memory by giving libtiff a set of file-like callbacks over one stream
// object, which also collects the error text. Header and decoder classify the file with the same
// layout function, so they agree on size and on which pixel path applies: direct scanlines or the
// RGBA reader. The encoder sets the tags, writes the rows and closes the handle before it checks
// for errors and hands out the buffer. libtiff keeps the stream's address, so the stream must
// outlive the handle and not move.
struct Stream {
  Bytes in;        // reading
  // Non-null switches size() and data() from the input to this buffer, so the callbacks share one
  // code path for both directions.
  Buffer* out = nullptr;  // writing
  uint64_t pos = 0;
  std::string error;

  uint64_t size() const { return out ? out->size() : in.size(); }
  const uint8_t* data() const { return out ? out->data() : in.data(); }
};

tmsize_t read_proc(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<Stream*>(h);
  // A seek may have put pos beyond the end; checking first keeps the subtraction below from
  // wrapping, and such a read returns 0 bytes.
  if (n <= 0 || s->pos >= s->size()) return 0;
  const uint64_t take = std::min<uint64_t>(uint64_t(n), s->size() - s->pos);
  std::memcpy(buf, s->data() + s->pos, size_t(take));
  s->pos += take;
  return tmsize_t(take);
}

tmsize_t write_proc(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<Stream*>(h);
  if (!s->out || n < 0) return -1;
  // Grows only when the write passes the end, since libtiff goes back to patch offsets already
  // written. With 100 bytes stored, 4 bytes at position 8 overwrite in place, while 10 bytes at
  // position 120 make the size 130 and leave zeros in the gap.
  if (s->pos + uint64_t(n) > s->out->size()) s->out->resize(size_t(s->pos + uint64_t(n)));
  std::memcpy(s->out->data() + s->pos, buf, size_t(n));
  s->pos += uint64_t(n);
  return n;
}

toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Stream*>(h);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = int64_t(s->pos);
  else if (whence == SEEK_END) base = int64_t(s->size());
  // toff_t is unsigned, so the offset is made signed for backward seeks to work. A target before
  // the start is refused with pos unchanged; one past the end is accepted, as in a file.
  const int64_t to = base + int64_t(off);
  if (to < 0) return toff_t(-1);
  s->pos = uint64_t(to);
  return s->pos;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Stream*>(h)->size(); }
// Returning 0 declines memory mapping, so libtiff fetches its data through read_proc.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<Stream*>(user);
  // Only the first message is kept: it is nearest to the cause, and later ones tend to be
  // consequences of it.
  if (s && s->error.empty()) {
    char text[300];
    std::vsnprintf(text, sizeof text, fmt, ap);
    s->error = (module && *module ? std::string(module) + ": " : std::string()) + text;
  }
  return 1;  // handled: libtiff's global handler stays silent
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

TiffPtr open(Stream& s, const char* mode) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &s);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &s);
  TIFF* t = TIFFClientOpenExt("memory", mode, &s, read_proc, write_proc, seek_proc, close_proc, size_proc, map_proc,
                              unmap_proc, opts);
  // The options can be freed at once because libtiff copies the handlers into the handle. A failed
  // open gives an empty TiffPtr, with the reason in s.error.
  TIFFOpenOptionsFree(opts);
  return TiffPtr(t);
}

std::string fail_text(const Stream& s, const char* what) {
  return std::string("TIFF: ") + (s.error.empty() ? what : s.error);
}

struct Layout {
  uint32_t w = 0, h = 0;
  uint16_t spp = 1, bits = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
  uint16_t extra = 0;
  bool tiled = false;
  bool direct = false;  // pixels read as stored (8-bit contiguous strips)
  Mode mode = Mode::RGB;
};

Layout layout_of(TIFF* t) {
  Layout l;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.h);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &l.planar);
  // Photometric has no default in libtiff, so a file without the tag is judged by its sample
  // count: three or more mean RGB, fewer mean grey.
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l.photometric)) l.photometric = l.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  uint16_t* types = nullptr;
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &l.extra, &types);
  l.tiled = TIFFIsTiled(t);
  const bool alpha = l.extra > 0;
  switch (l.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: l.mode = alpha && l.spp >= 2 ? Mode::LA : Mode::L; break;
    // Only 8-bit single-sample palettes stay indexed; a 4-bit one, for example, is announced as
    // RGB and expanded by the RGBA reader.
    case PHOTOMETRIC_PALETTE: l.mode = (l.bits == 8 && l.spp == 1) ? Mode::P : Mode::RGB; break;
    default: l.mode = alpha && l.spp >= 4 ? Mode::RGBA : Mode::RGB; break;
  }
  const bool simple_photo = l.photometric == PHOTOMETRIC_MINISBLACK || l.photometric == PHOTOMETRIC_RGB ||
                            l.photometric == PHOTOMETRIC_PALETTE;
  // Direct reading needs samples that already mean what the mode says. MINISWHITE is left out
  // because its values run the other way, and separate planes are fine only with one sample per
  // pixel, where both arrangements are the same. The last condition ensures that each pixel has
  // enough samples to fill its channels.
  l.direct = simple_photo && l.bits == 8 && !l.tiled && (l.planar == PLANARCONFIG_CONTIG || l.spp == 1) &&
             int(l.spp) >= channels_of(l.mode);
  return l;
}

}  // namespace

Result<ImageHeader> tiff_header(Bytes bytes) {
  using R = Result<ImageHeader>;
  Stream s{bytes};
  TiffPtr t = open(s, "r");
  if (!t) return R::fail(fail_text(s, "invalid file"));
  const Layout l = layout_of(t.get());
  ImageHeader h;
  h.format = ImageFormat::TIFF;
  // Clamping keeps an oversized dimension from turning negative. A width of 4000000000 is reported
  // as 2147483647, and tiff_decode then refuses it because its own cast gives -294967296.
  h.width = int(std::min<uint32_t>(l.w, INT32_MAX));
  h.height = int(std::min<uint32_t>(l.h, INT32_MAX));
  h.bit_depth = l.bits;
  h.mode = l.mode;
  h.has_alpha = l.extra > 0;
  return R::ok(h);
}

Result<Image> tiff_decode(Bytes bytes, const ImageHeader& h) {
  using R = Result<Image>;
  Stream s{bytes};
  TiffPtr t = open(s, "r");
  if (!t) return R::fail(fail_text(s, "invalid file"));
  const Layout l = layout_of(t.get());
  if (int(l.w) != h.width || int(l.h) != h.height) return R::fail("TIFF: size changed between header reads");

  if (l.direct) {
    Image img = Image::create(l.mode, h.width, h.height);
    const int ch = channels_of(l.mode);
    const tmsize_t line = TIFFScanlineSize(t.get());
    // With ch no larger than spp, this check keeps each index of the copy loop inside buf.
    if (line < tmsize_t(h.width) * l.spp) return R::fail("TIFF: invalid scanline size");
    std::vector<uint8_t> buf(static_cast<size_t>(line));
    for (int y = 0; y < h.height; ++y) {
      if (TIFFReadScanline(t.get(), buf.data(), uint32_t(y), 0) < 0) return R::fail(fail_text(s, "pixel data is damaged or missing"));
      uint8_t* d = img.mat.ptr<uint8_t>(y);
      // Steps by spp in the source and by ch in the target, dropping surplus samples. With spp = 5
      // and ch = 4, pixel 2 is read from buf[10] on and stored from d[8] on.
      for (int x = 0; x < h.width; ++x)
        for (int c = 0; c < ch; ++c) d[x * ch + c] = buf[size_t(x) * l.spp + size_t(c)];
    }
    if (l.mode == Mode::P) {
      uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
      if (!TIFFGetField(t.get(), TIFFTAG_COLORMAP, &r, &g, &b)) return R::fail("TIFF: palette image without a colour map");
      // Colour map entries are 16 bits wide and the high byte is kept, so 65535 becomes 255. The
      // direct path has 8-bit samples, hence 256 entries in each array.
      for (int k = 0; k < 256; ++k) img.palette.insert(img.palette.end(), {uint8_t(r[k] >> 8), uint8_t(g[k] >> 8), uint8_t(b[k] >> 8)});
    }
    return R::ok(std::move(img));
  }

  // Any other layout: libtiff's RGBA reader (premultiplied alpha, undone here).
  Image rgba = Image::create(Mode::RGBA, h.width, h.height);
  std::vector<uint32_t> raster(size_t(h.width) * size_t(h.height));
  // The final 1 makes libtiff stop at the first error instead of returning a partly filled raster.
  // Rows are requested top-down, so raster row y is image row y.
  if (!TIFFReadRGBAImageOriented(t.get(), l.w, l.h, raster.data(), ORIENTATION_TOPLEFT, 1))
    return R::fail(fail_text(s, "pixel data is damaged or missing"));
  for (int y = 0; y < h.height; ++y) {
    uint8_t* d = rgba.mat.ptr<uint8_t>(y);
    const uint32_t* p = &raster[size_t(y) * size_t(h.width)];
    for (int x = 0; x < h.width; ++x, d += 4) {
      const uint32_t v = p[x];
      const uint32_t a = TIFFGetA(v);
      d[3] = uint8_t(a);
      for (int c = 0; c < 3; ++c) {
        const uint32_t comp = c == 0 ? TIFFGetR(v) : (c == 1 ? TIFFGetG(v) : TIFFGetB(v));
        // Divides the alpha out with rounding: comp 64 at alpha 128 gives (16320 + 64) / 128 =
        // 128. Zero alpha is caught before the division, and the minimum caps a component larger
        // than its alpha.
        d[c] = uint8_t(a == 255 || l.extra == 0 ? comp : (a == 0 ? 0 : std::min<uint32_t>(255, (comp * 255 + a / 2) / a)));
      }
    }
  }
  // The RGBA reader has already turned indices into colours, so a tiled palette file comes back as
  // RGB.
  return R::ok(l.mode == Mode::RGBA ? std::move(rgba) : convert(rgba, l.mode == Mode::P ? Mode::RGB : l.mode));
}

Result<Buffer> tiff_encode(const Image& image, const EncodeOptions&) {
  using R = Result<Buffer>;
  Buffer out;
  Stream s;
  s.out = &out;
  {
    TiffPtr t = open(s, "w");
    if (!t) return R::fail(fail_text(s, "cannot start writing"));
    const int ch = image.channels();
    TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, uint32_t(image.width()));
    TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, uint32_t(image.height()));
    TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, uint16_t(ch));
    TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(t.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    uint16_t photometric = PHOTOMETRIC_RGB;
    if (image.mode == Mode::L || image.mode == Mode::LA) photometric = PHOTOMETRIC_MINISBLACK;
    if (image.mode == Mode::P) photometric = PHOTOMETRIC_PALETTE;
    TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, photometric);
    if (image.mode == Mode::LA || image.mode == Mode::RGBA) {
      // Declares the alpha as unassociated, meaning the colours are stored without being
      // multiplied by it.
      uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(t.get(), TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
    }
    std::vector<uint16_t> r(256, 0), g(256, 0), b(256, 0);
    if (image.mode == Mode::P) {
      for (size_t k = 0; k < image.palette.size() / 3 && k < 256; ++k) {
        // Multiplying by 257 spreads 8 bits over the full 16: 255 becomes 65535 and 128 becomes
        // 32896, whose high byte is 128 again when read back. Entries beyond the palette stay
        // black.
        r[k] = uint16_t(image.palette[3 * k] * 257);
        g[k] = uint16_t(image.palette[3 * k + 1] * 257);
        b[k] = uint16_t(image.palette[3 * k + 2] * 257);
      }
      TIFFSetField(t.get(), TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    // The default strip height is computed from the row size, so width, sample count and bit depth
    // must be set by now.
    TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t.get(), 0));
    std::vector<uint8_t> row(static_cast<size_t>(image.width()) * size_t(ch));
    for (int y = 0; y < image.height(); ++y) {
      // TIFFWriteScanline takes a mutable buffer that encoding may alter, so each row is copied
      // and the image stays unchanged.
      std::memcpy(row.data(), image.mat.ptr<uint8_t>(y), row.size());
      if (TIFFWriteScanline(t.get(), row.data(), uint32_t(y), 0) < 0) return R::fail(fail_text(s, "write failed"));
    }
    if (!TIFFWriteDirectory(t.get())) return R::fail(fail_text(s, "write failed"));
  }
  // Leaving the block closed the handle, and closing can still write and fail. TIFFClose returns
  // nothing, so the recorded error text is the only sign of that.
  if (!s.error.empty()) return R::fail(fail_text(s, "write failed"));
  return R::ok(std::move(out));
}

}  // namespace kelvora::imaging::detail
