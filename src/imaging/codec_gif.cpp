// GIF through giflib: the first frame, drawn on the logical screen, as a
// palette image; writing makes one frame with an optional transparent index.
#include "imaging/codec_internal.hpp"
#include "imaging/convert.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kelvora::imaging::detail {
namespace {

// Turns GIF bytes into a header or a palette image, and an image into GIF bytes, with giflib doing
// the compression work. Both readers wrap the input in a cursor that giflib pulls from through a
// callback, then walk the records to the first image descriptor; the decoder reads its rows from
// exactly that point. giflib holds the cursor as a raw pointer in UserData, so it is declared
// before the handle and outlives it. The encoder appends to a byte vector through a similar
// callback and closes the handle itself to learn whether the last write succeeded.
struct MemoryIn {
  Bytes bytes;
  size_t pos = 0;
};

// Hands over at most what is left; a count below n is how giflib learns that the data ended early.
// The clamp keeps a negative n from becoming a huge size_t, and since pos grows only by take it
// cannot pass the size, so the subtraction does not wrap.
int read_fn(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<MemoryIn*>(gif->UserData);
  const size_t take = std::min(size_t(std::max(n, 0)), in->bytes.size() - in->pos);
  std::memcpy(out, in->bytes.data() + in->pos, take);
  in->pos += take;
  return int(take);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};
using GifIn = std::unique_ptr<GifFileType, GifCloser>;

std::string gif_error(int code) {
  const char* s = GifErrorString(code);
  return std::string("GIF: ") + (s ? s : "invalid data");
}

Result<GifIn> open(MemoryIn& in) {
  int err = 0;
  GifFileType* g = DGifOpen(&in, read_fn, &err);
  if (!g) return Result<GifIn>::fail(gif_error(err));
  return Result<GifIn>::ok(GifIn(g));
}

// Reads records up to the first image descriptor; picks up the transparent
// index of a graphic control block on the way.
Status to_first_image(GifFileType* g, int& transparent) {
  transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return Status::failure(gif_error(g->Error));
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(g) == GIF_ERROR) return Status::failure(gif_error(g->Error));
      return Status::success();
    }
    if (type == TERMINATE_RECORD_TYPE) return Status::failure("GIF: the file holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return Status::failure(gif_error(g->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        // ext[0] is the sub-block length and the payload starts at ext + 1. giflib yields -1 when
        // the block's transparency flag is off, so a later control block can also cancel an index
        // found earlier.
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be consumed until ext becomes null, or the next record type
      // would be read from the middle of this extension.
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return Status::failure(gif_error(g->Error));
      }
    }
  }
}

}  // namespace

Result<ImageHeader> gif_header(Bytes bytes) {
  using R = Result<ImageHeader>;
  MemoryIn in{bytes};
  auto g = open(in);
  if (!g) return R::fail(g.error());
  ImageHeader h;
  h.format = ImageFormat::GIF;
  // This is the logical screen size, not the first frame's; gif_decode allocates its canvas from
  // it and places the frame inside.
  h.width = (*g)->SWidth;
  h.height = (*g)->SHeight;
  h.mode = Mode::P;
  int transparent = -1;
  if (Status s = to_first_image(g->get(), transparent); !s) return R::fail(s.message);
  h.has_alpha = transparent >= 0;
  return R::ok(h);
}

Result<Image> gif_decode(Bytes bytes, const ImageHeader& h) {
  using R = Result<Image>;
  MemoryIn in{bytes};
  auto opened = open(in);
  if (!opened) return R::fail(opened.error());
  GifFileType* g = opened->get();
  int transparent = -1;
  if (Status s = to_first_image(g, transparent); !s) return R::fail(s.message);

  const GifImageDesc& d = g->Image;
  // A colour table local to the frame takes precedence over the global one.
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
  Image img = Image::create(Mode::P, h.width, h.height);
  if (map) {
    for (int i = 0; i < map->ColorCount; ++i)
      img.palette.insert(img.palette.end(), {map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
  } else {
    // With no table at all, index i becomes grey i, so each possible pixel byte has a palette
    // entry.
    for (int i = 0; i < 256; ++i) img.palette.insert(img.palette.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
  }
  img.transparency = transparent;
  // Around a frame smaller than the screen: clear when the frame has a clear
  // index, else the background colour.
  img.mat.setTo(cv::Scalar(transparent >= 0 ? transparent : g->SBackGroundColor));
  if (d.Width <= 0 || d.Height <= 0) return R::fail("GIF: first frame is empty");

  std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
  auto put_row = [&](int row) {
    // The frame may stick out of the screen, so rows and columns are clipped separately. With Left
    // = 3 and a screen 5 wide, only x = 0 and x = 1 of the line are stored.
    const int y = d.Top + row;
    if (y < 0 || y >= h.height) return;
    uint8_t* dst = img.mat.ptr<uint8_t>(y);
    for (int x = 0; x < d.Width; ++x) {
      const int cx = d.Left + x;
      if (cx >= 0 && cx < h.width) dst[cx] = line[size_t(x)];
    }
  };
  if (d.Interlace) {
    // Interlaced rows arrive in four passes. For a height of 10 the stream order is 0, 8, then 4,
    // then 2, 6, then 1, 3, 5, 7, 9. Each row is fetched even if put_row drops it, because giflib
    // delivers rows only in sequence.
    static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int row = start[pass]; row < d.Height; row += step[pass]) {
        if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return R::fail(gif_error(g->Error));
        put_row(row);
      }
  } else {
    for (int row = 0; row < d.Height; ++row) {
      if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return R::fail(gif_error(g->Error));
      put_row(row);
    }
  }
  return R::ok(std::move(img));
}

namespace {

int write_fn(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Buffer*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// Serves the early error returns of gif_encode, where a failure is already being reported and the
// result of closing adds nothing.
struct GifOutCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    EGifCloseFile(g, &err);
  }
};

struct MapFree {
  void operator()(ColorMapObject* m) const { GifFreeMapObject(m); }
};

}  // namespace

Result<Buffer> gif_encode(const Image& image, const EncodeOptions&) {
  using R = Result<Buffer>;
  if (image.width() > 65535 || image.height() > 65535) return R::fail("GIF: image is larger than 65535 px a side");
  const Image p = image.mode == Mode::P ? image : convert(image, Mode::P);
  double mx = 0;
  cv::minMaxLoc(p.mat, nullptr, &mx);
  // The table must cover the palette, the highest pixel value and the transparent index, whichever
  // reaches furthest. Five palette colours with a highest pixel of 6 give used = 7, rounded up to
  // size = 8 below, because GifMakeMapObject accepts only powers of two. Entries beyond the
  // palette stay black.
  const int used = std::max<int>({int(p.palette.size() / 3), int(mx) + 1, p.transparency + 1, 2});
  if (used > 256) return R::fail("GIF: more than 256 colours");
  int size = 2;
  while (size < used) size *= 2;
  std::vector<GifColorType> colors(static_cast<size_t>(size), GifColorType{0, 0, 0});
  for (size_t i = 0; i < p.palette.size() / 3 && i < colors.size(); ++i)
    colors[i] = GifColorType{p.palette[3 * i], p.palette[3 * i + 1], p.palette[3 * i + 2]};
  std::unique_ptr<ColorMapObject, MapFree> map(GifMakeMapObject(size, colors.data()));
  if (!map) return R::fail("GIF: out of memory");

  Buffer out;
  int err = 0;
  GifFileType* raw = EGifOpen(&out, write_fn, &err);
  if (!raw) return R::fail(gif_error(err));
  std::unique_ptr<GifFileType, GifOutCloser> g(raw);
  // Transparency needs the GIF89 extension block, and the version has to be chosen before
  // EGifPutScreenDesc writes the file signature.
  if (p.transparency >= 0) EGifSetGifVersion(raw, true);
  if (EGifPutScreenDesc(raw, p.width(), p.height(), GifBitSize(size), 0, map.get()) == GIF_ERROR)
    return R::fail(gif_error(raw->Error));
  if (p.transparency >= 0) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.UserInputFlag = false;
    gcb.DelayTime = 0;
    gcb.TransparentColor = p.transparency;
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(raw, GRAPHICS_EXT_FUNC_CODE, int(len), ext) == GIF_ERROR) return R::fail(gif_error(raw->Error));
  }
  if (EGifPutImageDesc(raw, 0, 0, p.width(), p.height(), false, nullptr) == GIF_ERROR)
    return R::fail(gif_error(raw->Error));
  std::vector<GifPixelType> line(static_cast<size_t>(p.width()));
  for (int y = 0; y < p.height(); ++y) {
    // EGifPutLine takes a mutable row and may mask its values in place, so it works on a copy and
    // the image stays untouched.
    std::copy_n(p.mat.ptr<uint8_t>(y), p.width(), line.data());
    if (EGifPutLine(raw, line.data(), p.width()) == GIF_ERROR) return R::fail(gif_error(raw->Error));
  }
  // Closing writes the trailer and can fail, so it is done by hand to catch the error. The release
  // comes first, or the deleter would close the same handle again.
  raw = g.release();
  if (EGifCloseFile(raw, &err) == GIF_ERROR) return R::fail(gif_error(err));
  return R::ok(std::move(out));
}

}  // namespace kelvora::imaging::detail
