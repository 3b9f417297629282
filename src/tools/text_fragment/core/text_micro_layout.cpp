/*
 * Fills a layer with rows of small repeated text and cuts such a layer to a shape through its
 * alpha. The source is first reduced to one non-empty line, then measured with real glyphs to
 * estimate how many characters a row needs and how far apart rows stand. Coverage is gathered in a
 * single 8-bit plane and coloured in a second pass, so overlapping glyphs don't blend twice.
 * apply_alpha_mask is a separate step that works on any image and returns a new one.
 */
#include "tools/text_fragment/core/text_micro_layout.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "imaging/convert.hpp"
#include "services/text/utf8_text.hpp"

namespace kelvora::text_fragment {

namespace {

// The list is spelled out because text arrives as Unicode code points. The range ends at U+200A,
// so the zero-width space U+200B counts as a character and not as a space.
bool is_space(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x3000 ||
         c == 0xA0 || c == 0x85 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x1680 || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x1F;
}

// A space is only noted when met and written just before the next visible character. That drops
// trailing whitespace, and the test on `out` drops leading whitespace: "  a \n b " becomes "a b".
std::u32string collapse(std::string_view text) {
  const std::u32string in = services::decode_utf8(text);
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : in) {
    if (is_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += U' ';
    pending_space = false;
    out += c;
  }
  return out;
}

// Ink extent (left, top, right, bottom from the pen origin and the ascender
// line) of a run of glyphs; false when nothing has ink.
bool ink_extent(FontCache& glyphs, const services::TextFontPtr& font, std::u32string_view run, int box[4]) {
  int pen = 0;
  bool any = false;
  for (char32_t c : run) {
    auto g = glyphs.glyph(font, c);
    if (!g) continue;
    if (!g->coverage.empty()) {
      const int x0 = pen + g->left, y0 = g->top, x1 = x0 + g->coverage.cols, y1 = y0 + g->coverage.rows;
      // The first glyph with ink overwrites the box, so values left from an earlier call don't
      // leak into the result.
      if (!any) {
        box[0] = x0, box[1] = y0, box[2] = x1, box[3] = y1;
        any = true;
      } else {
        box[0] = std::min(box[0], x0), box[1] = std::min(box[1], y0);
        box[2] = std::max(box[2], x1), box[3] = std::max(box[3], y1);
      }
    }
    // Glyphs without ink, such as a space, still move the pen; a glyph the cache can't supply is
    // skipped with no advance.
    pen += g->advance;
  }
  return any;
}

}  // namespace

// The result is never empty. The pattern builder relies on this, since it takes remainders by the
// text length.
std::string normalize_micro_text(std::string_view source, std::string_view fallback) {
  std::u32string s = collapse(source);
  if (s.empty()) s = collapse(fallback);
  if (s.empty()) return "Kelvora";
  return services::encode_utf8(s);
}

imaging::Image build_repeated_text_pattern(int width, int height, std::string_view source,
                                           const services::TextFontPtr& font, FontCache& glyphs,
                                           std::array<uint8_t, 4> fill, double row_spacing, int shift) {
  const int w = std::max(1, width), h = std::max(1, height);
  imaging::Image layer = imaging::Image::create(imaging::Mode::RGBA, w, h);
  // The added space separates one repetition from the next; "Kelvora" gives a unit of 8
  // characters.
  const std::u32string unit = services::decode_utf8(normalize_micro_text(source)) + U' ';
  const int n = static_cast<int>(unit.size());
  const int font_size = font ? font->pixel_size() : 12;

  int average = 0;
  int box[4] = {0, 0, 0, 0};
  // At most 12 characters are measured, which keeps long texts cheap; the average only has to be
  // good enough to size a row.
  const int sample = std::min(n, 12);
  if (font && ink_extent(glyphs, font, std::u32string_view(unit).substr(0, sample), box))
    average = std::max(1, std::max(1, box[2] - box[0]) / sample);
  else
    average = std::max(1, static_cast<int>(font_size * 0.75));
  int row_height = 0;
  // Latin capitals, a descender and a full-height ideograph together give a row height that suits
  // mixed text, whatever the source contains.
  if (font && ink_extent(glyphs, font, U"Ag国", box))
    row_height = std::max(1, box[3] - box[1]);
  else
    row_height = static_cast<int>(font_size * 1.2);
  // The spacing is cut to whole pixels and a negative value adds nothing, so rows are never pulled
  // closer than the sample height.
  row_height += std::max(0, static_cast<int>(row_spacing));
  row_height = std::max(1, row_height);
  if (!font) return layer;

  // With a width of 1200, an average of 10 and a unit of 8 characters this gives max(16, 120 + 8 +
  // 8) = 136. The surplus covers glyphs narrower than the average; wider ones end the row early
  // through the pen test.
  const int per_line = std::max(2 * n, static_cast<int>(w / double(average)) + n + 8);
  const int repeats = std::max(4, per_line / n + 3);
  const int step = std::max(1, shift);
  cv::Mat alpha = cv::Mat::zeros(h, w, CV_8UC1);
  for (int r = 0, y = 0; y < h + row_height; ++r, y += row_height) {
    // The product is taken in 64 bits so that a large shift can't overflow. With n = 8 and step =
    // 3, row 3 starts at 9 % 8 = 1.
    const int start = static_cast<int>((static_cast<long long>(r) * step) % n);
    int pen = 0;
    for (int i = 0; i < per_line && i < repeats * n && pen < w; ++i) {
      const char32_t c = unit[(start + i) % n];
      auto g = glyphs.glyph(font, c);
      if (!g) continue;
      if (!g->coverage.empty()) {
        const int x0 = pen + g->left, y0 = y + g->top;
        for (int gy = 0; gy < g->coverage.rows; ++gy) {
          const int yy = y0 + gy;
          // Glyphs may hang over any edge of the layer, so both rows and columns are clipped
          // before a write.
          if (yy < 0 || yy >= h) continue;
          const uint8_t* src = g->coverage.ptr<uint8_t>(gy);
          uint8_t* dst = alpha.ptr<uint8_t>(yy);
          for (int gx = 0; gx < g->coverage.cols; ++gx) {
            const int xx = x0 + gx;
            if (xx < 0 || xx >= w || !src[gx]) continue;
            // Taking the larger coverage keeps overlapping edges from adding up beyond 255.
            dst[xx] = std::max(dst[xx], src[gx]);
          }
        }
      }
      pen += g->advance;
    }
  }
  // Letters in the fill colour; the fill's alpha scaled by the coverage.
  for (int y = 0; y < h; ++y) {
    const uint8_t* a = alpha.ptr<uint8_t>(y);
    uint8_t* d = layer.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      if (!a[x]) continue;
      d[4 * x] = fill[0];
      d[4 * x + 1] = fill[1];
      d[4 * x + 2] = fill[2];
      // Widened to 32 bits before the product, which can reach 65025. A fill alpha of 200 at
      // coverage 128 gives 25600 / 255, cut to 100.
      d[4 * x + 3] = static_cast<uint8_t>(uint32_t(fill[3]) * a[x] / 255u);
    }
  }
  return layer;
}

// An RGBA input is cloned first, so the caller's picture keeps its own alpha.
imaging::Image apply_alpha_mask(const imaging::Image& image, const cv::Mat& mask_in) {
  imaging::Image out = image.mode == imaging::Mode::RGBA ? image.clone() : imaging::convert(image, imaging::Mode::RGBA);
  cv::Mat mask = mask_in;
  if (mask.type() != CV_8UC1) {
    cv::Mat m8;
    if (mask.channels() > 1) {
      std::vector<cv::Mat> planes;
      cv::split(mask, planes);
      // Only the first channel of a multi-channel mask counts.
      mask = planes[0];
    }
    // Converts without scaling: values are rounded and clamped to 0..255. A mask in the range 0..1
    // must be scaled by the caller beforehand.
    mask.convertTo(m8, CV_8U);
    mask = m8;
  }
  // Checked before any pixel changes; a mask of another size throws and is never resized.
  if (mask.size() != out.mat.size()) throw std::invalid_argument("apply_alpha_mask needs a mask of the image's size");
  cv::Mat alpha;
  cv::extractChannel(out.mat, alpha, 3);
  cv::insertChannel(imaging::multiply_truncating(alpha, mask), out.mat, 3);
  return out;
}

}  // namespace kelvora::text_fragment
