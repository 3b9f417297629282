#include "imaging/gif_animation.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "imaging/convert.hpp"

namespace kelvora::imaging {

NearestColorMap::NearestColorMap(const std::vector<uint8_t>& palette_rgb, int usable)
    : palette_(palette_rgb), usable_(std::clamp(usable, 1, int(palette_rgb.size() / 3))), known_(size_t(1) << 24, 0) {}

uint8_t NearestColorMap::index_of(uint8_t r, uint8_t g, uint8_t b) {
  const uint32_t key = uint32_t(r) << 16 | uint32_t(g) << 8 | b;
  uint16_t& slot = known_[key];
  if (slot) return uint8_t(slot - 1);
  int best = 0;
  int best_d = 1 << 30;
  for (int i = 0; i < usable_; ++i) {
    const int dr = int(r) - palette_[3 * i], dg = int(g) - palette_[3 * i + 1], db = int(b) - palette_[3 * i + 2];
    const int d = dr * dr + dg * dg + db * db;
    if (d < best_d) {
      best_d = d;
      best = i;
      if (d == 0) break;
    }
  }
  slot = uint16_t(best + 1);
  return uint8_t(best);
}

void NearestColorMap::map(const Image& frame, cv::Mat& indices) {
  const int ch = frame.channels();
  indices.create(frame.height(), frame.width(), CV_8UC1);
  for (int y = 0; y < frame.height(); ++y) {
    const uint8_t* s = frame.mat.ptr<uint8_t>(y);
    uint8_t* d = indices.ptr<uint8_t>(y);
    // Screen content repeats colours along a row: reuse the last answer.
    uint32_t last_key = 0xFFFFFFFFu;
    uint8_t last = 0;
    for (int x = 0; x < frame.width(); ++x, s += ch) {
      const uint32_t key = uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
      if (key != last_key) {
        last = index_of(s[0], s[1], s[2]);
        last_key = key;
      }
      d[x] = last;
    }
  }
}

namespace {

int write_to_file(GifFileType* gif, const GifByteType* data, int n) {
  auto* f = static_cast<std::FILE*>(gif->UserData);
  return int(std::fwrite(data, 1, size_t(n), f));
}

std::string gif_error(int code) {
  const char* s = GifErrorString(code);
  return std::string("GIF: ") + (s ? s : "write failed");
}

struct MapFree {
  void operator()(ColorMapObject* m) const { GifFreeMapObject(m); }
};
using ColorMap = std::unique_ptr<ColorMapObject, MapFree>;

ColorMap make_map(const std::vector<uint8_t>& palette, int entries) {
  int size = 2;
  while (size < entries) size *= 2;
  std::vector<GifColorType> colors(size_t(size), GifColorType{0, 0, 0});
  for (size_t i = 0; i < palette.size() / 3 && i < colors.size(); ++i)
    colors[i] = GifColorType{palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]};
  return ColorMap(GifMakeMapObject(size, colors.data()));
}

// One open giflib writer; closing it writes the trailer.
class GifOut {
 public:
  explicit GifOut(std::FILE* f) {
    int err = 0;
    gif_ = EGifOpen(f, write_to_file, &err);
    if (!gif_) error_ = gif_error(err);
    else EGifSetGifVersion(gif_, true);
  }
  ~GifOut() {
    if (gif_) {
      int err = 0;
      EGifCloseFile(gif_, &err);
    }
  }
  bool ok() const { return gif_ != nullptr; }
  const std::string& error() const { return error_; }
  Status fail() { return Status::failure(gif_ ? gif_error(gif_->Error) : error_); }

  Status screen(int w, int h, const ColorMapObject* map) {
    if (EGifPutScreenDesc(gif_, w, h, 8, 0, map) == GIF_ERROR) return fail();
    return Status::success();
  }
  Status loop(int count) {
    const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    const GifByteType sub[] = {1, GifByteType(count & 0xFF), GifByteType((count >> 8) & 0xFF)};
    if (EGifPutExtensionLeader(gif_, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(gif_, sizeof app, app) == GIF_ERROR ||
        EGifPutExtensionBlock(gif_, sizeof sub, sub) == GIF_ERROR || EGifPutExtensionTrailer(gif_) == GIF_ERROR)
      return fail();
    return Status::success();
  }
  Status control(int delay_cs, int transparent, int disposal) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = disposal;
    gcb.UserInputFlag = false;
    gcb.DelayTime = std::clamp(delay_cs, 0, 65535);
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, int(len), ext) == GIF_ERROR) return fail();
    return Status::success();
  }
  Status image(const cv::Mat& indices, int left, int top, const ColorMapObject* local) {
    if (EGifPutImageDesc(gif_, left, top, indices.cols, indices.rows, false, local) == GIF_ERROR) return fail();
    for (int y = 0; y < indices.rows; ++y)
      if (EGifPutLine(gif_, const_cast<GifPixelType*>(indices.ptr<uint8_t>(y)), indices.cols) == GIF_ERROR)
        return fail();
    return Status::success();
  }
  Status close() {
    int err = 0;
    GifFileType* g = gif_;
    gif_ = nullptr;
    if (EGifCloseFile(g, &err) == GIF_ERROR) return Status::failure(gif_error(err));
    return Status::success();
  }

 private:
  GifFileType* gif_ = nullptr;
  std::string error_;
};

Status check_frames(const std::vector<ImagePtr>& frames, const std::vector<int>& delays_cs) {
  if (frames.empty()) return Status::failure("GIF: no frames");
  if (delays_cs.size() != frames.size()) return Status::failure("GIF: one delay per frame is needed");
  const int w = frames[0]->width(), h = frames[0]->height();
  if (w < 1 || h < 1 || w > 65535 || h > 65535) return Status::failure("GIF: frame size out of range");
  for (const auto& f : frames) {
    if (!f || f->width() != w || f->height() != h) return Status::failure("GIF: frames differ in size");
    if (f->mode != Mode::RGB && f->mode != Mode::RGBA) return Status::failure("GIF: frames must be RGB or RGBA");
  }
  return Status::success();
}

Image as_rgb(const Image& frame) { return frame.mode == Mode::RGB ? frame : convert(frame, Mode::RGB); }

}  // namespace

std::vector<uint8_t> shared_palette(const std::vector<ImagePtr>& frames, int colors) {
  std::vector<uint8_t> palette = quantize(as_rgb(*frames[0]), colors).palette;
  const int free_slots = colors - int(palette.size() / 3);
  if (free_slots <= 0 || frames.size() < 2) return palette;
  // The first frame leaves entries unused (a plain first frame would
  // otherwise paint every later colour in its few colours): colours of up to
  // 16 later frames, evenly spread, take them. The first frame's own colours
  // stay first, so it maps exactly as before.
  const size_t samples = std::min<size_t>(16, frames.size() - 1);
  const int w = frames[0]->width(), h = frames[0]->height();
  Image sheet = Image::create(Mode::RGB, w, h * int(samples));
  for (size_t i = 0; i < samples; ++i) {
    const size_t index = 1 + i * (frames.size() - 1) / samples;
    as_rgb(*frames[index]).mat.copyTo(sheet.mat(cv::Rect(0, int(i) * h, w, h)));
  }
  const std::vector<uint8_t> extra = quantize(sheet, std::max(2, free_slots + 1)).palette;
  for (size_t i = 0; i + 2 < extra.size() && int(palette.size() / 3) < colors; i += 3) {
    bool known = false;
    for (size_t j = 0; j + 2 < palette.size() && !known; j += 3)
      known = palette[j] == extra[i] && palette[j + 1] == extra[i + 1] && palette[j + 2] == extra[i + 2];
    if (!known) palette.insert(palette.end(), {extra[i], extra[i + 1], extra[i + 2]});
  }
  return palette;
}

Status write_shared_palette_gif(std::FILE* out, const std::vector<ImagePtr>& frames, const std::vector<int>& delays_cs,
                                const AnimatedGifOptions& options) {
  if (auto s = check_frames(frames, delays_cs); !s) return s;
  const int colors = std::clamp(options.colors, 2, 256);
  const int w = frames[0]->width(), h = frames[0]->height();
  // One index of the colour count stays free for "unchanged".
  std::vector<uint8_t> palette;
  try {
    palette = shared_palette(frames, std::max(2, colors - 1));
  } catch (const std::exception& e) {
    return Status::failure(std::string("GIF: ") + e.what());
  }
  const int used = int(palette.size() / 3);
  const int transparent = used;
  ColorMap map = make_map(palette, used + 1);
  if (!map) return Status::failure("GIF: out of memory");
  NearestColorMap nearest(palette, used);

  GifOut gif(out);
  if (!gif.ok()) return Status::failure(gif.error());
  if (auto s = gif.screen(w, h, map.get()); !s) return s;
  if (auto s = gif.loop(std::max(0, options.loop_count)); !s) return s;

  cv::Mat shown, current, patch;
  for (size_t i = 0; i < frames.size(); ++i) {
    nearest.map(*frames[i], current);
    if (i == 0) {
      if (auto s = gif.control(delays_cs[i], NO_TRANSPARENT_COLOR, DISPOSE_DO_NOT); !s) return s;
      if (auto s = gif.image(current, 0, 0, nullptr); !s) return s;
      std::swap(shown, current);
      continue;
    }
    // The rectangle of pixels whose index changed since the shown picture.
    int x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (int y = 0; y < h; ++y) {
      const uint8_t* a = shown.ptr<uint8_t>(y);
      const uint8_t* b = current.ptr<uint8_t>(y);
      if (std::memcmp(a, b, size_t(w)) == 0) continue;
      int l = 0;
      while (a[l] == b[l]) ++l;
      int r = w - 1;
      while (a[r] == b[r]) --r;
      x0 = std::min(x0, l);
      x1 = std::max(x1, r);
      y0 = std::min(y0, y);
      y1 = y;
    }
    if (x1 < 0) {
      // Nothing changed: one clear pixel keeps the frame's time on screen.
      patch = cv::Mat(1, 1, CV_8UC1, cv::Scalar(transparent));
      x0 = y0 = 0;
    } else {
      patch.create(y1 - y0 + 1, x1 - x0 + 1, CV_8UC1);
      for (int y = y0; y <= y1; ++y) {
        const uint8_t* a = shown.ptr<uint8_t>(y) + x0;
        const uint8_t* b = current.ptr<uint8_t>(y) + x0;
        uint8_t* d = patch.ptr<uint8_t>(y - y0);
        for (int x = 0; x < patch.cols; ++x) d[x] = a[x] == b[x] ? uint8_t(transparent) : b[x];
      }
    }
    if (auto s = gif.control(delays_cs[i], transparent, DISPOSE_DO_NOT); !s) return s;
    if (auto s = gif.image(patch, x0, y0, nullptr); !s) return s;
    std::swap(shown, current);
  }
  return gif.close();
}

Status write_per_frame_palette_gif(std::FILE* out, const std::vector<ImagePtr>& frames,
                                   const std::vector<int>& delays_cs, int loop_count) {
  if (auto s = check_frames(frames, delays_cs); !s) return s;
  GifOut gif(out);
  if (!gif.ok()) return Status::failure(gif.error());
  if (auto s = gif.screen(frames[0]->width(), frames[0]->height(), nullptr); !s) return s;
  if (auto s = gif.loop(std::max(0, loop_count)); !s) return s;
  for (size_t i = 0; i < frames.size(); ++i) {
    Image p;
    try {
      p = quantize(frames[i]->mode == Mode::RGB ? *frames[i] : convert(*frames[i], Mode::RGB), 256);
    } catch (const std::exception& e) {
      return Status::failure(std::string("GIF: ") + e.what());
    }
    ColorMap map = make_map(p.palette, std::max(2, int(p.palette.size() / 3)));
    if (!map) return Status::failure("GIF: out of memory");
    if (auto s = gif.control(delays_cs[i], NO_TRANSPARENT_COLOR, DISPOSE_DO_NOT); !s) return s;
    if (auto s = gif.image(p.mat, 0, 0, map.get()); !s) return s;
  }
  return gif.close();
}

}  // namespace kelvora::imaging
