/*
 * Draws the text and picture watermarks into an RGB frame, changing its pixels in place. The text
 * goes through text_mask, which finds a font and renders a grey mask, then anchor_point places the
 * inked part and blend_mask colours it. The picture is checked on disk at each call, decoded and
 * scaled when something about it changed, placed by the same anchor_point and laid on by
 * paste_rgba. The mask, the fonts and the picture stay in the painter, so a frame with unchanged
 * settings costs little more than the blending and a file check.
 */
#include "tools/gif_recorder/core/watermarks.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <opencv2/imgproc.hpp>

#include "core/numeric.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "services/fonts/font_lookup.hpp"
#include "imaging/image_limits.hpp"
#include "services/logging/logger.hpp"
#include "services/text/utf8_text.hpp"

namespace kelvora::gif_recorder {
namespace {

constexpr const char* kTag = "GIF录制";
constexpr int kMargin = 20;

int floor_div(int a, int b) { return int(numeric::floor_div(a, b)); }

}  // namespace

// For an 800 x 600 frame and a 100 x 40 element, bottom_right gives (680, 540) and center gives
// (350, 280). An element 900 wide gets -120 at the right anchor.
std::pair<int, int> anchor_point(const std::string& position, int W, int H, int w, int h) {
  const int left = kMargin, center_x = floor_div(W - w, 2), right = W - w - kMargin;
  const int top = kMargin, center_y = floor_div(H - h, 2), bottom = H - h - kMargin;
  if (position == "top_left") return {left, top};
  if (position == "top_center") return {center_x, top};
  if (position == "top_right") return {right, top};
  if (position == "center_left") return {left, center_y};
  if (position == "center") return {center_x, center_y};
  if (position == "center_right") return {right, center_y};
  if (position == "bottom_left") return {left, bottom};
  if (position == "bottom_center") return {center_x, bottom};
  return {right, bottom};
}

// One ideograph is enough. Kana, Hangul and CJK punctuation lie outside the range, so text made of
// those alone gets false and text_mask asks for the Latin families.
bool has_cjk(const std::string& utf8) {
  for (char32_t c : services::decode_utf8(utf8))
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  return false;
}

void blend_mask(imaging::Image& frame, const imaging::Image& mask, int ox, int oy, std::array<int, 3> rgb, int alpha) {
  // Keeps the weight below within 0..255. The blend stays in byte range only if the colour's parts
  // are 0..255 as well.
  alpha = std::clamp(alpha, 0, 255);
  if (alpha == 0) return;
  // Only the overlap is walked. With ox = -30 and a mask 100 wide, x runs from 0 to 69 and reading
  // starts at mask column 30; without any overlap the loops don't run.
  const int x0 = std::max(0, ox), y0 = std::max(0, oy);
  const int x1 = std::min(frame.width(), ox + mask.width()), y1 = std::min(frame.height(), oy + mask.height());
  for (int y = y0; y < y1; ++y) {
    uint8_t* d = frame.mat.ptr<uint8_t>(y);
    const uint8_t* m = mask.mat.ptr<uint8_t>(y - oy);
    for (int x = x0; x < x1; ++x) {
      const int ink = m[x - ox];
      if (!ink) continue;
      // Coverage times the colour's alpha, both 0..255, as one weight 0..255.
      const int a = (ink * alpha + 127) / 255;
      uint8_t* p = d + 3 * x;
      // Adding 127 rounds to the nearest value. Black at alpha 128 under full ink has weight 128,
      // so a channel of 200 becomes (200 * 127 + 127) / 255 = 100.
      for (int c = 0; c < 3; ++c) p[c] = uint8_t((p[c] * (255 - a) + rgb[size_t(c)] * a + 127) / 255);
    }
  }
}

// The colours must not be premultiplied, as they are multiplied by alpha here. Alpha 255 replaces
// the pixel exactly, and alpha 0 is skipped.
void paste_rgba(imaging::Image& frame, const imaging::Image& rgba, int ox, int oy) {
  const int x0 = std::max(0, ox), y0 = std::max(0, oy);
  const int x1 = std::min(frame.width(), ox + rgba.width()), y1 = std::min(frame.height(), oy + rgba.height());
  for (int y = y0; y < y1; ++y) {
    uint8_t* d = frame.mat.ptr<uint8_t>(y);
    const uint8_t* s = rgba.mat.ptr<uint8_t>(y - oy);
    for (int x = x0; x < x1; ++x) {
      const uint8_t* q = s + 4 * (x - ox);
      const int a = q[3];
      if (!a) continue;
      uint8_t* p = d + 3 * x;
      for (int c = 0; c < 3; ++c) p[c] = uint8_t((p[c] * (255 - a) + q[c] * a + 127) / 255);
    }
  }
}

void WatermarkPainter::apply(imaging::Image& frame, const TextWatermark& text, const ImageWatermark& picture) {
  if (text.enabled && !text.text.empty()) draw_text(frame, text);
  if (picture.enabled && !picture.image_path.empty()) paste_picture(frame, picture);
}

// Returns a pointer into text_, which holds until a later call replaces the mask. Only text and
// size are compared, because position, colour and shadow are applied when the mask is blended.
const WatermarkPainter::TextMask* WatermarkPainter::text_mask(const TextWatermark& text) {
  const int size = std::max(1, text.font_size);
  if (text_ && text_->text == text.text && text_->font_size == size) return &*text_;
  // The CJK face for Chinese text, else a Latin face; the shipped font last.
  const std::vector<std::string> families =
      has_cjk(text.text) ? std::vector<std::string>{"Noto Sans CJK SC", "Noto Sans CJK"}
                         : std::vector<std::string>{"Liberation Sans", "Arial"};
  const auto choice = services::font_file_for_text(text.text, families);
  if (!choice) throw std::runtime_error("没有可用的字体");
  const auto key = std::make_pair(choice->path.string() + "#" + std::to_string(choice->face_index), size);
  // Inserts an empty entry for a new key. If loading fails the entry stays empty, so the next call
  // tries again; a loaded font is kept for the painter's life.
  auto& font = fonts_[key];
  if (!font) {
    std::string error;
    font = services::TextFont::load(choice->path, size, &error, choice->face_index);
    if (!font) throw std::runtime_error("字体加载失败: " + error);
  }
  TextMask m;
  m.text = text.text;
  m.font_size = size;
  std::string failure;
  m.mask = font->render_text(text.text, &failure);
  if (m.mask.mat.empty()) throw std::runtime_error(failure);
  // The smallest box around the nonzero pixels. Text that leaves no ink, such as blanks, gives a
  // box of zero size.
  cv::Rect ink = cv::boundingRect(m.mask.mat);
  m.ink_left = ink.x;
  m.ink_top = ink.y;
  m.ink_width = ink.width;
  m.ink_height = ink.height;
  text_ = std::move(m);
  return &*text_;
}

void WatermarkPainter::draw_text(imaging::Image& frame, const TextWatermark& text) {
  try {
    const TextMask* m = text_mask(text);
    // The anchor places the inked box itself, so the margins look the same
    // for every font and text.
    const auto [ax, ay] = anchor_point(text.position, frame.width(), frame.height(), m->ink_width, m->ink_height);
    // Moves the mask back by its blank border: with the anchor at 680 and ink_left 3, the mask
    // starts at 677 and the ink at 680.
    const int x = ax - m->ink_left, y = ay - m->ink_top;
    // The shadow goes first so that the text covers it. Its alpha is fixed and doesn't follow the
    // text's.
    if (text.shadow) blend_mask(frame, m->mask, x + 2, y + 2, {0, 0, 0}, 128);
    blend_mask(frame, m->mask, x, y, {text.color[0], text.color[1], text.color[2]}, text.color[3]);
  } catch (const std::exception& e) {
    services::error(std::string("应用文字水印失败: ") + e.what(), kTag);
  }
}

void WatermarkPainter::paste_picture(imaging::Image& frame, const ImageWatermark& picture) {
  try {
    const double opacity = std::clamp(picture.opacity, 0.0, 1.0);
    const double scale = std::max(0.0, picture.scale);
    const std::filesystem::path path = picture.image_path;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) {
      // A file that comes back later is read afresh, whatever its stamp.
      picture_.reset();
      services::error("水印图片文件不存在: " + picture.image_path, kTag);
      return;
    }
    const auto mtime = std::filesystem::last_write_time(path, ec);
    const uintmax_t size = ec ? 0 : std::filesystem::file_size(path, ec);
    // File times are coarse (a few milliseconds): a file replaced by a rename
    // within one tick is still told apart by its inode.
    uintmax_t inode = 0;
#ifndef _WIN32
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) inode = uintmax_t(st.st_ino);
#endif
    if (!picture_ || picture_->path != path || picture_->mtime != mtime || picture_->size != size ||
        picture_->inode != inode) {
      // Dropped before opening, so a file that can't be decoded leaves nothing cached and is tried
      // again at the next call.
      picture_.reset();
      auto opened = imaging::safe_open_image(path);
      if (!opened.image) throw std::runtime_error("无法打开水印图片: " + opened.detail);
      Picture p;
      p.path = path;
      p.mtime = mtime;
      p.size = size;
      p.inode = inode;
      p.rgba = std::make_shared<imaging::Image>(imaging::convert(*opened.image, imaging::Mode::RGBA));
      picture_ = std::move(p);
    }
    Picture& p = *picture_;
    const int W = frame.width();
    // The frame height is no part of the key, because the scaled size follows from the width
    // alone.
    if (p.frame_width != W || p.scale != scale || p.opacity != opacity) {
      const int w0 = p.rgba->width(), h0 = p.rgba->height();
      // For a frame 800 wide and scale 0.2, a 400 x 100 picture becomes 160 x 40. The lower limit
      // of 1 keeps scale 0 from asking for an empty picture.
      const int w = std::max<int>(1, int(numeric::round_half_even_int(W * scale)));
      const int h = std::max<int>(1, int(numeric::round_half_even_int(double(h0) * w / w0)));
      imaging::Image scaled;
      if (w == w0 && h == h0) scaled = p.rgba->clone();
      else scaled = imaging::resize(*p.rgba, w, h, w < w0 ? imaging::Filter::Lanczos : imaging::Filter::Bicubic);
      if (opacity < 1.0) {
        // Works on the scaled copy only, so the decoded picture keeps its alpha for the next
        // rescale. Alpha 200 at opacity 0.8 becomes 160.
        for (int y = 0; y < scaled.height(); ++y) {
          uint8_t* s = scaled.mat.ptr<uint8_t>(y);
          for (int x = 0; x < scaled.width(); ++x) s[4 * x + 3] = uint8_t(numeric::round_half_even_int(s[4 * x + 3] * opacity));
        }
      }
      p.scaled = std::move(scaled);
      p.frame_width = W;
      p.scale = scale;
      p.opacity = opacity;
    }
    const auto [x, y] = anchor_point(picture.position, W, frame.height(), p.scaled.width(), p.scaled.height());
    paste_rgba(frame, p.scaled, x, y);
  } catch (const std::exception& e) {
    services::error(std::string("应用图片水印失败: ") + e.what(), kTag);
  }
}

}  // namespace kelvora::gif_recorder
