#include "tools/text_3d/core/glyph_mask.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

#include "raster/compositor/text_mask.hpp"
#include "services/fonts/font_lookup.hpp"
#include "services/text/utf8_text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

namespace kelvora::text_3d {
namespace {

bool is_blank(const std::string& text) {
  for (char32_t c : services::decode_utf8(text)) {
    const bool space = c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' ||
                       c == 0x00A0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200B) || c == 0x1680 ||
                       c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x85 || c == 0x1C ||
                       c == 0x1D || c == 0x1E || c == 0x1F;
    if (!space) return false;
  }
  return true;
}

// Where each line's ink goes in the mask, and the mask's size.
struct Layout {
  std::vector<std::optional<raster::InkBox>> ink;  // per line, relative to its layout box
  std::vector<int> line_top;                        // layout box top of each line
  int block_w = 0, block_h = 0;
  int ink_top = 0;  // topmost ink row over all lines (block coordinates)
  int margin = 40;
  long long area() const {
    return static_cast<long long>(block_w + 2 * margin) * static_cast<long long>(block_h + 2 * margin);
  }
};

// Lines one below the other, `spacing` pixels between the bottom of one
// line's reference height (the height of "A", as the usual multi-line layout
// takes it) and the top of the next; the block is measured by its ink.
Layout measure_block(const services::TextFont& font, const std::vector<std::string>& lines, int spacing,
                     int margin) {
  Layout L;
  L.margin = margin;
  int line_height = 0;
  if (auto a = raster::measure_text(font, "A")) {
    line_height = a->bottom;
  } else {
    line_height = font.with_face([](FT_Face f) { return static_cast<int>(f->size->metrics.ascender >> 6); });
  }
  const int pitch = line_height + spacing;
  bool any = false;
  int top = 0, bottom = 0, width = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    L.line_top.push_back(static_cast<int>(i) * pitch);
    L.ink.push_back(raster::measure_text(font, lines[i]));
    const auto& box = L.ink.back();
    if (!box) continue;
    const int t = L.line_top.back() + box->top, b = L.line_top.back() + box->bottom;
    top = any ? std::min(top, t) : t;
    bottom = any ? std::max(bottom, b) : b;
    width = std::max(width, box->right - box->left);
    any = true;
  }
  L.block_w = any ? width : 0;
  L.block_h = any ? bottom - top : 0;
  L.ink_top = top;
  return L;
}

}  // namespace

double mask_supersampling(const std::string& q) {
  double s = 1.4;
  if (q == kQualityHigh) s = 2.5;
  if (q == kQualityFast) s = 1.0;
  return std::clamp(s, 1.0, 3.0);
}

services::TextFontPtr load_glyph_font(const std::string& font_path, const std::string& text, int pixel_size,
                                      std::filesystem::path* chosen) {
  std::string error;
  if (!font_path.empty()) {
    if (auto f = services::TextFont::load(font_path, pixel_size, &error)) {
      if (chosen) *chosen = font_path;
      return f;
    }
  }
  if (const auto file = services::font_file_for_text(text)) {
    if (auto f = services::TextFont::load(file->path, pixel_size, &error, file->face_index)) {
      if (chosen) *chosen = file->path;
      return f;
    }
  }
  return nullptr;
}

PointSet points_from_mask(const cv::Mat& mask, int threshold, double mask_ssaa, size_t max_points) {
  PointSet out;
  const int W = mask.cols, H = mask.rows;
  size_t count = 0;
  for (int r = 0; r < H; ++r) {
    const uint8_t* row = mask.ptr<uint8_t>(r);
    for (int c = 0; c < W; ++c) count += row[c] >= threshold;
  }
  if (count == 0) return out;
  const size_t step = count > max_points ? (count + max_points - 1) / max_points : 1;
  const double s = std::max(mask_ssaa, 0.000001);
  const double half_w = W / (2.0 * s), half_h = H / (2.0 * s);
  out.x.reserve(count / step + 1);
  out.y.reserve(count / step + 1);
  size_t seen = 0;
  for (int r = 0; r < H; ++r) {
    const uint8_t* row = mask.ptr<uint8_t>(r);
    for (int c = 0; c < W; ++c) {
      if (row[c] < threshold) continue;
      if (seen++ % step != 0) continue;
      out.x.push_back(c / s - half_w);
      out.y.push_back(half_h - r / s);
    }
  }
  out.z.assign(out.x.size(), 0.0);
  return out;
}

PointSet create_text_3d_data_worker(const RenderSettings& settings, GlyphMaskFacts* facts) {
  GlyphMaskFacts local;
  GlyphMaskFacts& f = facts ? *facts : local;
  const std::string& text = settings.text;
  if (is_blank(text)) return {};
  const double font_size = static_cast<double>(settings.font_size);
  double mask_ssaa = mask_supersampling(settings.render_quality);
  const long long max_area = static_cast<long long>(1'200'000.0 * std::min(mask_ssaa * mask_ssaa, 3.0));
  const std::vector<std::string> lines = raster::split_lines(text);

  // Measure at the mask size; while the mask would exceed its area, shrink
  // the supersampling by the area's square root and measure again.
  services::TextFontPtr font;
  Layout layout;
  int spacing = 0;
  for (int attempt = 0;; ++attempt) {
    const int pixel_size = std::max(1, static_cast<int>(font_size * mask_ssaa));
    font = load_glyph_font(settings.font_path, text, pixel_size, &f.font_file);
    if (!font) return {};
    spacing = static_cast<int>(font_size * 0.35 * mask_ssaa);
    const int margin = std::max(40, static_cast<int>(font_size * 0.6 * mask_ssaa));
    layout = measure_block(*font, lines, spacing, margin);
    f.font_pixel_size = pixel_size;
    if (layout.block_w <= 0 || layout.block_h <= 0) return {};
    if (layout.area() <= max_area || pixel_size <= 1 || attempt >= 8) break;
    const double s = std::sqrt(static_cast<double>(max_area) / static_cast<double>(layout.area()));
    mask_ssaa *= s;
    f.area_capped = true;
  }

  const int W = layout.block_w + 2 * layout.margin, H = layout.block_h + 2 * layout.margin;
  cv::Mat mask = cv::Mat::zeros(H, W, CV_8UC1);
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& box = layout.ink[i];
    if (!box) continue;
    // Lines centred on each other by their ink; the block's ink starts at
    // (margin, margin).
    const int line_w = box->right - box->left;
    const int x = layout.margin + (layout.block_w - line_w) / 2 - box->left;
    const int y = layout.margin + layout.line_top[i] - layout.ink_top;
    raster::draw_text(*font, lines[i], x, y, [&](int px, int py, uint8_t v) {
      if (px < 0 || py < 0 || px >= W || py >= H) return;
      uint8_t& d = mask.at<uint8_t>(py, px);
      d = std::max(d, v);
    });
  }

  // A mask still above its area (tiny glyphs with their fixed margins) is
  // scaled down as a whole.
  if (static_cast<long long>(W) * H > max_area) {
    const double s = std::sqrt(static_cast<double>(max_area) / (static_cast<double>(W) * H));
    const int nw = std::max(1, static_cast<int>(W * s)), nh = std::max(1, static_cast<int>(H * s));
    cv::Mat scaled;
    cv::resize(mask, scaled, cv::Size(nw, nh), 0, 0, cv::INTER_LINEAR);
    mask = scaled;
    mask_ssaa *= s;
    f.area_capped = true;
  }

  // Softening, then the minimum filter that keeps the holes inside letters
  // open by thinning every stroke one pixel on each side.
  const double sigma = 0.25 * mask_ssaa;
  if (sigma > 0) cv::GaussianBlur(mask, mask, cv::Size(0, 0), sigma, sigma);
  if (settings.hole_protect) cv::erode(mask, mask, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));

  f.threshold = static_cast<int>(std::min(180.0, std::max(120.0, 128.0 + 8.0 * mask_ssaa)));
  f.mask_ssaa = mask_ssaa;
  f.width = mask.cols;
  f.height = mask.rows;
  return points_from_mask(mask, f.threshold, mask_ssaa);
}

}  // namespace kelvora::text_3d
