#include "imaging/gif_animation.hpp"

#include <gif_lib.h>
#include <libimagequant.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "imaging/convert.hpp"

namespace kelvora::imaging {

NearestColorMap::NearestColorMap(const std::vector<uint8_t>& palette_rgb, int usable)
    : palette_(palette_rgb),
      usable_(std::clamp(usable, 1, int(palette_rgb.size() / 3))),
      keys_(size_t(1) << bits_, 0),
      answers_(size_t(1) << bits_, 0) {}

uint8_t NearestColorMap::search(uint32_t colour) const {
  const int r = int(colour >> 16), g = int(colour >> 8 & 0xFF), b = int(colour & 0xFF);
  int best = 0;
  int best_d = 1 << 30;
  for (int i = 0; i < usable_; ++i) {
    const int dr = r - palette_[3 * i], dg = g - palette_[3 * i + 1], db = b - palette_[3 * i + 2];
    const int d = dr * dr + dg * dg + db * db;
    if (d < best_d) {
      best_d = d;
      best = i;
      if (d == 0) break;
    }
  }
  return uint8_t(best);
}

namespace {
size_t slot_of(uint32_t key, int bits) { return size_t(uint32_t(key * 0x9E3779B1u) >> (32 - bits)); }
}  // namespace

void NearestColorMap::grow() {
  std::vector<uint32_t> keys(size_t(1) << (bits_ + 1), 0);
  std::vector<uint8_t> answers(keys.size(), 0);
  const size_t mask = keys.size() - 1;
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (!keys_[i]) continue;
    size_t s = slot_of(keys_[i], bits_ + 1);
    while (keys[s]) s = (s + 1) & mask;
    keys[s] = keys_[i];
    answers[s] = answers_[i];
  }
  ++bits_;
  keys_.swap(keys);
  answers_.swap(answers);
}

uint8_t NearestColorMap::index_of(uint8_t r, uint8_t g, uint8_t b) {
  const uint32_t key = (uint32_t(r) << 16 | uint32_t(g) << 8 | b) + 1;
  const size_t mask = keys_.size() - 1;
  size_t s = slot_of(key, bits_);
  while (keys_[s]) {
    if (keys_[s] == key) return answers_[s];
    s = (s + 1) & mask;
  }
  const uint8_t answer = search(key - 1);
  keys_[s] = key;
  answers_[s] = answer;
  if (++known_ * 2 > keys_.size()) grow();
  return answer;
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
  // Unused entries repeat the first colour: a nearest-colour search over the
  // whole table still finds the real entry first.
  const GifColorType first =
      palette.size() >= 3 ? GifColorType{palette[0], palette[1], palette[2]} : GifColorType{0, 0, 0};
  std::vector<GifColorType> colors(size_t(size), first);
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

}  // namespace

namespace {

uint32_t colour_key(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// True when row y of both frames holds the same colours (alpha, when there
// is one, counts too: a difference there only costs a closer look).
bool same_row(const Image& a, const Image& b, int y) {
  return a.channels() == b.channels() &&
         std::memcmp(a.mat.ptr<uint8_t>(y), b.mat.ptr<uint8_t>(y), size_t(a.width()) * size_t(a.channels())) == 0;
}

bool same_pixel(const uint8_t* a, const uint8_t* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// The rectangle whose colours changed from `before` to `after` (empty when
// nothing did).
cv::Rect changed_rect(const Image& before, const Image& after) {
  const int w = after.width(), h = after.height();
  const int ca = before.channels(), cb = after.channels();
  int x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (int y = 0; y < h; ++y) {
    if (same_row(before, after, y)) continue;
    const uint8_t* a = before.mat.ptr<uint8_t>(y);
    const uint8_t* b = after.mat.ptr<uint8_t>(y);
    int l = 0;
    while (l < w && same_pixel(a + size_t(l) * ca, b + size_t(l) * cb)) ++l;
    if (l == w) continue;  // only the alpha differed
    int r = w - 1;
    while (same_pixel(a + size_t(r) * ca, b + size_t(r) * cb)) --r;
    x0 = std::min(x0, l);
    x1 = std::max(x1, r);
    y0 = std::min(y0, y);
    y1 = y;
  }
  return x1 < 0 ? cv::Rect() : cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

// The distinct colours of the whole film in order of first appearance, or
// nothing when there are more than `limit`. Rows equal to the frame before
// are not looked at again.
std::optional<std::vector<uint8_t>> film_colours(const std::vector<ImagePtr>& frames, int limit) {
  std::vector<uint64_t> seen(size_t(1) << 18, 0);  // one bit per 24-bit colour
  std::vector<uint8_t> palette;
  int count = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Image& f = *frames[i];
    const int ch = f.channels();
    for (int y = 0; y < f.height(); ++y) {
      if (i > 0 && same_row(*frames[i - 1], f, y)) continue;
      const uint8_t* s = f.mat.ptr<uint8_t>(y);
      uint32_t last = 0xFFFFFFFFu;
      for (int x = 0; x < f.width(); ++x, s += ch) {
        const uint32_t key = colour_key(s);
        if (key == last) continue;
        last = key;
        uint64_t& word = seen[key >> 6];
        const uint64_t bit = uint64_t(1) << (key & 63);
        if (word & bit) continue;
        word |= bit;
        if (++count > limit) return std::nullopt;
        palette.insert(palette.end(), {s[0], s[1], s[2]});
      }
    }
  }
  return palette;
}

struct LiqAttrFree {
  void operator()(liq_attr* a) const { liq_attr_destroy(a); }
};
struct LiqHistogramFree {
  void operator()(liq_histogram* h) const { liq_histogram_destroy(h); }
};
struct LiqImageFree {
  void operator()(liq_image* i) const { liq_image_destroy(i); }
};
struct LiqResultFree {
  void operator()(liq_result* r) const { liq_result_destroy(r); }
};

// A palette of at most `colors` entries for a film with more colours than
// that: libimagequant at its best quality over the colours of up to 32
// frames spread evenly over the film (the first and last included).
std::vector<uint8_t> quantised_film_palette(const std::vector<ImagePtr>& frames, int colors) {
  std::unique_ptr<liq_attr, LiqAttrFree> attr(liq_attr_create());
  if (!attr) throw std::runtime_error("colour quantisation failed");
  liq_set_max_colors(attr.get(), colors);
  liq_set_quality(attr.get(), 0, 100);
  liq_set_speed(attr.get(), 4);
  std::unique_ptr<liq_histogram, LiqHistogramFree> histogram(liq_histogram_create(attr.get()));
  if (!histogram) throw std::runtime_error("colour quantisation failed");
  const size_t samples = std::min<size_t>(32, frames.size());
  for (size_t i = 0; i < samples; ++i) {
    const size_t index = samples == 1 ? 0 : i * (frames.size() - 1) / (samples - 1);
    Image rgba = frames[index]->mode == Mode::RGBA ? frames[index]->clone() : convert(*frames[index], Mode::RGBA);
    for (int y = 0; y < rgba.height(); ++y) {
      uint8_t* p = rgba.mat.ptr<uint8_t>(y);
      for (int x = 0; x < rgba.width(); ++x) p[4 * x + 3] = 255;  // alpha is dropped, not composited
    }
    if (!rgba.mat.isContinuous()) rgba.mat = rgba.mat.clone();
    std::unique_ptr<liq_image, LiqImageFree> image(
        liq_image_create_rgba(attr.get(), rgba.mat.data, rgba.width(), rgba.height(), 0));
    if (!image || liq_histogram_add_image(histogram.get(), attr.get(), image.get()) != LIQ_OK)
      throw std::runtime_error("colour quantisation failed");
  }
  liq_result* raw = nullptr;
  if (liq_histogram_quantize(histogram.get(), attr.get(), &raw) != LIQ_OK || !raw)
    throw std::runtime_error("colour quantisation failed");
  std::unique_ptr<liq_result, LiqResultFree> result(raw);
  const liq_palette* lp = liq_get_palette(result.get());
  std::vector<uint8_t> palette;
  for (unsigned i = 0; i < lp->count; ++i)
    palette.insert(palette.end(), {lp->entries[i].r, lp->entries[i].g, lp->entries[i].b});
  return palette;
}

// Codes one frame of the shared form as a GIF image block: the LZW code
// size follows the largest index the frame writes (a frame of few low indices
// codes in short codes; giflib would always take the colour table's size),
// and each pixel already on screen is written as its own index or as the
// transparent one, whichever lets the coder go on with the string it is
// building (both show the same). The dictionary is cleared when code 4095
// is reached, as giflib does.
class FrameCoder {
 public:
  FrameCoder() : child_(size_t(kMaxCode) * 256, -1) {}

  // `pixels`: the indices, row after row; where `free_choice` is 1 the pixel
  // may be written as `transparent` instead (-1: none). The values written
  // are left in `pixels`; the block (descriptor, code size, sub-blocks) is
  // appended to `out`.
  void code(const cv::Rect& at, uint8_t* pixels, const uint8_t* free_choice, int transparent, std::vector<uint8_t>& out) {
    const size_t n = size_t(at.area());
    // The code size: every index written must fit.
    int largest = transparent;
    for (size_t i = 0; i < n; ++i)
      if (!(free_choice && free_choice[i])) largest = std::max(largest, int(pixels[i]));
    int bits = 2;
    while ((1 << bits) <= largest) ++bits;
    const int fits = 1 << bits;

    const uint8_t descriptor[] = {0x2C,
                                  uint8_t(at.x & 0xFF), uint8_t(at.x >> 8), uint8_t(at.y & 0xFF), uint8_t(at.y >> 8),
                                  uint8_t(at.width & 0xFF), uint8_t(at.width >> 8), uint8_t(at.height & 0xFF),
                                  uint8_t(at.height >> 8), 0};
    out.insert(out.end(), std::begin(descriptor), std::end(descriptor));
    out.push_back(uint8_t(bits));
    block_start_ = out.size();
    out.push_back(0);
    acc_ = 0;
    acc_bits_ = 0;
    clear_code_ = 1 << bits;
    const int end_code = clear_code_ + 1;
    reset(bits);
    put(clear_code_, out);

    int current = -1, previous = -1;
    for (size_t i = 0; i < n; ++i) {
      const int own = pixels[i];
      int pick = own;
      if (free_choice && free_choice[i] && transparent >= 0) {
        const bool own_fits = own < fits;
        if (current >= 0 && child(current, transparent) >= 0) pick = transparent;
        else if (current >= 0 && own_fits && child(current, own) >= 0) pick = own;
        else pick = previous == own && own_fits ? own : transparent;
      }
      pixels[i] = uint8_t(pick);
      previous = pick;
      if (current < 0) {
        current = pick;
        continue;
      }
      const int next = child(current, pick);
      if (next >= 0) {
        current = next;
        continue;
      }
      put(current, out);
      if (next_code_ >= kMaxCode) {
        put(clear_code_, out);
        reset(bits);
      } else {
        child(current, pick) = int16_t(next_code_++);
        added_.push_back(current * 256 + pick);
      }
      current = pick;
    }
    if (current >= 0) put(current, out);
    put(end_code, out);
    if (acc_bits_ > 0) byte(uint8_t(acc_ & 0xFF), out);
    if (out[block_start_] == 0) out.pop_back();  // an empty last sub-block
    out.push_back(0);
  }

 private:
  static constexpr int kMaxCode = 4095;
  int16_t& child(int code, int pixel) { return child_[size_t(code) * 256 + size_t(pixel)]; }
  void reset(int bits) {
    for (const int k : added_) child_[size_t(k)] = -1;
    added_.clear();
    next_code_ = clear_code_ + 2;
    width_ = bits + 1;
  }
  void byte(uint8_t b, std::vector<uint8_t>& out) {
    if (out[block_start_] == 255) {
      block_start_ = out.size();
      out.push_back(0);
    }
    out.push_back(b);
    ++out[block_start_];
  }
  void put(int code, std::vector<uint8_t>& out) {
    acc_ |= uint32_t(code) << acc_bits_;
    acc_bits_ += width_;
    while (acc_bits_ >= 8) {
      byte(uint8_t(acc_ & 0xFF), out);
      acc_ >>= 8;
      acc_bits_ -= 8;
    }
    // The reader widens its codes at the same point.
    if (next_code_ >= (1 << width_) && code <= kMaxCode && width_ < 12) ++width_;
  }

  std::vector<int16_t> child_;
  std::vector<int> added_;
  int clear_code_ = 4;
  int next_code_ = 6;
  int width_ = 3;
  uint32_t acc_ = 0;
  int acc_bits_ = 0;
  size_t block_start_ = 0;
};

// The transparent index of a frame: the lowest index none of its changed
// pixels uses (low indices keep the code size small), -1 when all are used.
int free_index(const uint8_t* pixels, const uint8_t* free_choice, size_t n, int entries) {
  std::array<bool, 256> used{};
  for (size_t i = 0; i < n; ++i)
    if (!free_choice[i]) used[pixels[i]] = true;
  for (int i = 0; i < entries; ++i)
    if (!used[size_t(i)]) return i;
  return -1;
}

}  // namespace

Status write_shared_palette_gif(std::FILE* out, const std::vector<ImagePtr>& frames, const std::vector<int>& delays_cs,
                                const AnimatedGifOptions& options) {
  if (auto s = check_frames(frames, delays_cs); !s) return s;
  const int colors = std::clamp(options.colors, 2, 256);
  const int w = frames[0]->width(), h = frames[0]->height();
  // A film of at most `colors` colours keeps them all; a larger one is
  // quantised to one colour fewer, leaving an entry free.
  std::vector<uint8_t> palette;
  try {
    auto exact = film_colours(frames, colors);
    palette = exact ? std::move(*exact) : quantised_film_palette(frames, colors - 1);
  } catch (const std::exception& e) {
    return Status::failure(std::string("GIF: ") + e.what());
  }
  const int used = int(palette.size() / 3);
  // One entry beyond the colours when the count leaves room, so that every
  // frame finds an index none of its changed pixels uses.
  const int entries = std::max(2, used < colors ? used + 1 : used);
  ColorMap map = make_map(palette, entries);
  if (!map) return Status::failure("GIF: out of memory");
  NearestColorMap nearest(palette, used);
  FrameCoder coder;

  GifOut gif(out);
  if (!gif.ok()) return Status::failure(gif.error());
  if (auto s = gif.screen(w, h, map.get()); !s) return s;
  if (auto s = gif.loop(std::max(0, options.loop_count)); !s) return s;

  // giflib writes the file's blocks; the image blocks are coded here and go
  // into the same stream between them.
  std::vector<uint8_t> block;
  const auto put_block = [&]() {
    if (std::fwrite(block.data(), 1, block.size(), out) != block.size()) return Status::failure("GIF: write failed");
    return Status::success();
  };
  // `shown`: the indices on screen after the frames so far.
  cv::Mat shown, patch, free_choice;
  nearest.map(*frames[0], shown);
  if (auto s = gif.control(delays_cs[0], NO_TRANSPARENT_COLOR, DISPOSE_DO_NOT); !s) return s;
  block.clear();
  coder.code(cv::Rect(0, 0, w, h), shown.ptr<uint8_t>(0), nullptr, -1, block);
  if (auto s = put_block(); !s) return s;
  for (size_t i = 1; i < frames.size(); ++i) {
    const Image& frame = *frames[i];
    cv::Rect changed = changed_rect(*frames[i - 1], frame);
    if (!changed.empty()) {
      nearest.map(Image::wrap(frame.mode, frame.mat(changed)), patch);
      // Colours that changed may still map to the index on screen: only the
      // indices that differ count.
      int x0 = patch.cols, y0 = patch.rows, x1 = -1, y1 = -1;
      for (int y = 0; y < patch.rows; ++y) {
        const uint8_t* a = shown.ptr<uint8_t>(changed.y + y) + changed.x;
        const uint8_t* b = patch.ptr<uint8_t>(y);
        if (std::memcmp(a, b, size_t(patch.cols)) == 0) continue;
        int l = 0;
        while (a[l] == b[l]) ++l;
        int r = patch.cols - 1;
        while (a[r] == b[r]) --r;
        x0 = std::min(x0, l);
        x1 = std::max(x1, r);
        y0 = std::min(y0, y);
        y1 = y;
      }
      if (x1 < 0) {
        changed = cv::Rect();
      } else {
        const cv::Rect inner(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
        patch = patch(inner).clone();
        changed = cv::Rect(changed.x + x0, changed.y + y0, inner.width, inner.height);
      }
    }
    if (changed.empty()) {
      // Nothing changed: one clear pixel keeps the frame's time on screen.
      changed = cv::Rect(0, 0, 1, 1);
      patch = shown(changed).clone();
    }
    // Indices already on screen may be written as transparent instead.
    cv::Mat on_screen = shown(changed);
    cv::compare(on_screen, patch, free_choice, cv::CMP_EQ);
    uint8_t* p = patch.ptr<uint8_t>(0);
    uint8_t* f = free_choice.ptr<uint8_t>(0);
    const size_t n = patch.total();
    for (size_t k = 0; k < n; ++k) f[k] &= 1;
    const int transparent = free_index(p, f, n, entries);
    block.clear();
    coder.code(changed, p, f, transparent, block);
    patch.copyTo(on_screen, transparent >= 0 ? cv::Mat(patch != transparent) : cv::Mat(patch.size(), CV_8UC1, cv::Scalar(255)));
    if (auto s = gif.control(delays_cs[i], transparent >= 0 ? transparent : NO_TRANSPARENT_COLOR, DISPOSE_DO_NOT); !s)
      return s;
    if (auto s = put_block(); !s) return s;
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
