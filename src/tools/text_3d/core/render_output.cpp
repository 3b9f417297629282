/*
 * Settles how large a canvas may be and turns the drawn canvas into the files a render leaves
 * behind. canvas_size fixes the resolution before drawing; afterwards finish_picture crops through
 * content_region and shrinks a supersampled canvas, and write_png_fast stores the result. The two
 * stage stills go through the same PNG writer but catch their own failures, so a still that cannot
 * be written is logged and the render goes on. Nothing is kept between calls.
 */
#include "tools/text_3d/core/render_output.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/numeric.hpp"
#include "imaging/codec.hpp"
#include "imaging/resample.hpp"
#include "raster/compositor/text_mask.hpp"
#include "tools/text_3d/core/glyph_mask.hpp"
#include "tools/text_3d/core/shading.hpp"

namespace kelvora::text_3d {
namespace {

int rounded_side(double v) {
  const double r = numeric::round_half_even(v);
  // Written as a negated comparison so that NaN also becomes 1. The cap below keeps the cast to
  // int defined, and two sides of 1e9 multiply to 1e18, which still fits a long long.
  if (!(r >= 1.0)) return 1;
  return r > 1e9 ? 1'000'000'000 : static_cast<int>(r);
}

}  // namespace

// A 20 × 20 inch figure at 600 DPI with ssaa 1 would need 12000 × 12000 = 144 million pixels.
// sqrt(64,000,000 / 400) gives 400, and 8000 × 8000 just fits, so dpi_save becomes 400 and lowered
// is set.
CanvasSize canvas_size(double figure_width, double figure_height, long long dpi_eff, double ssaa) {
  CanvasSize out;
  const double wanted = std::trunc(static_cast<double>(dpi_eff) * ssaa);
  out.dpi_save = static_cast<int>(std::clamp(wanted, 50.0, 1e6));
  // Besides testing, fit writes out.width and out.height, so the sides returned are those of its
  // last call. That call must use the resolution that ends up in dpi_save.
  auto fit = [&](int dpi) {
    out.width = rounded_side(figure_width * dpi);
    out.height = rounded_side(figure_height * dpi);
    return static_cast<long long>(out.width) * out.height <= kMaxCanvasPixels;
  };
  if (fit(out.dpi_save)) return out;
  // Largest resolution whose canvas fits, found from the area and then
  // stepped down past any rounding.
  int dpi = static_cast<int>(std::sqrt(static_cast<double>(kMaxCanvasPixels) / (figure_width * figure_height)));
  // The lower bound here is 1, not the 50 used above: the pixel cap outranks the minimum
  // resolution.
  dpi = std::clamp(dpi, 1, out.dpi_save);
  while (dpi > 1 && !fit(dpi)) --dpi;
  if (!fit(dpi)) {
    // A figure so large that one dot per inch still exceeds the budget: its
    // sides are cut to the budget.
    out.width = static_cast<int>(std::min<long long>(out.width, std::max<long long>(1, kMaxCanvasPixels / out.height)));
    // Uses the width just cut, which is at least 1, so the division is defined. A 100000 × 1000
    // canvas ends as 64000 × 1000.
    out.height = static_cast<int>(std::min<long long>(out.height, kMaxCanvasPixels / out.width));
  }
  out.dpi_save = dpi;
  out.lowered = true;
  return out;
}

std::optional<cv::Rect> content_region(const imaging::Image& rgba, bool preview_fast) {
  if (rgba.mode != imaging::Mode::RGBA || rgba.empty()) return std::nullopt;
  const int W = rgba.width(), H = rgba.height();
  int x0 = W, x1 = -1, y0 = H, y1 = -1;
  for (int r = 0; r < H; ++r) {
    const uint8_t* p = rgba.mat.ptr<uint8_t>(r);
    int first = -1, last = -1;
    for (int c = 0; c < W; ++c)
      if (p[4 * c + 3]) {
        first = c;
        break;
      }
    if (first < 0) continue;
    // This scan stops at `first` at the latest, a pixel known to have alpha, so `last` is set for
    // every row that gets here.
    for (int c = W - 1; c >= first; --c)
      if (p[4 * c + 3]) {
        last = c;
        break;
      }
    y0 = std::min(y0, r);
    y1 = r;
    x0 = std::min(x0, first);
    x1 = std::max(x1, last);
  }
  if (x1 < 0) return std::nullopt;
  const double share = preview_fast ? 0.015 : 0.02;
  // A longer side of 2000 asks for 40 at 0.02 and is held to 24; one of 60 gives 1 and is raised
  // to 2.
  const int pad = std::max(2, std::min(24, static_cast<int>(std::max(W, H) * share)));
  const int left = std::max(0, x0 - pad), top = std::max(0, y0 - pad);
  // x1 and y1 are the last inked column and row, so 1 is added to get the exclusive end before the
  // pad.
  const int right = std::min(W, x1 + 1 + pad), bottom = std::min(H, y1 + 1 + pad);
  if (right <= left || bottom <= top) return std::nullopt;
  return cv::Rect(left, top, right - left, bottom - top);
}

imaging::Image finish_picture(const imaging::Image& canvas, double ssaa, bool preview_fast) {
  imaging::Image cropped = canvas;
  // Cropping comes before shrinking, so the pad is counted in supersampled pixels: 24 of them
  // become 12 at ssaa 2. A canvas without ink has no region and keeps its full size.
  if (const auto region = content_region(canvas, preview_fast)) cropped = imaging::Image::wrap(canvas.mode, canvas.mat(*region));
  if (ssaa > 1.0) {
    const int w = rounded_side(cropped.width() / ssaa), h = rounded_side(cropped.height() / ssaa);
    return imaging::resize(cropped, w, h, imaging::Filter::Lanczos);
  }
  return cropped;
}

void write_png_fast(const imaging::Image& image, const std::filesystem::path& path) {
  imaging::EncodeOptions options;
  options.png_compression = 1;
  // The encoder reports failure through its status. As an exception it is caught and logged by the
  // stills, while for the final picture it ends the render.
  const auto status = imaging::write_image_file(image, path, options);
  if (!status) throw std::runtime_error(status.message);
}

void save_stage_text(const std::string& message, const std::filesystem::path& path, const std::string& font_path,
                     const LogSink& log) {
  try {
    constexpr int W = 640, H = 360;
    imaging::Image still = imaging::Image::create(imaging::Mode::RGBA, W, H);
    // The translucent band (both corner rows and columns included).
    for (int y = 300; y <= 340; ++y)
      for (int x = 20; x <= 620; ++x) still.mat.at<cv::Vec4b>(y, x) = cv::Vec4b(0, 0, 0, 140);
    const auto font = load_glyph_font(font_path, message, 28);
    // Rough size, 14 per byte of the message, used for centring only when measuring yields no box.
    int tw = static_cast<int>(message.size()) * 14, th = 28;
    std::optional<raster::InkBox> box;
    if (font) box = raster::measure_text(*font, message);
    if (box) {
      tw = box->right - box->left;
      th = box->bottom - box->top;
    }
    if (font) {
      // White at alpha 230, laid over what is there by the glyph coverage.
      raster::draw_text(*font, message, (W - tw) / 2, (H - th) / 2, [&](int x, int y, uint8_t cov) {
        // A wide message can reach past the still, and at<> does not check its indices in release
        // builds.
        if (x < 0 || y < 0 || x >= W || y >= H) return;
        cv::Vec4b& d = still.mat.at<cv::Vec4b>(y, x);
        // Source-over on colour that is not premultiplied, hence the division by the resulting
        // alpha. Full coverage on a transparent pixel gives colour 255 and alpha 230. The old
        // alpha is taken first because d is overwritten in place.
        const double src_a = 230.0 / 255.0 * cov / 255.0, dst_a = d[3] / 255.0;
        const double out_a = src_a + dst_a * (1 - src_a);
        for (int c = 0; c < 3; ++c) {
          const double v = out_a > 0 ? (255.0 * src_a + d[c] * dst_a * (1 - src_a)) / out_a : 0.0;
          d[c] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
        }
        d[3] = static_cast<uint8_t>(std::lround(out_a * 255.0));
      });
    }
    write_png_fast(still, path);
    if (log) log("[Worker] 阶段预览保存: " + path.string());
  } catch (const std::exception& e) {
    if (log) log(std::string("[Worker] 保存阶段文本预览失败: ") + e.what());
  }
}

void save_stage_silhouette(const std::vector<uint8_t>& occupancy, int rows, int cols,
                           const std::filesystem::path& path, const std::string& color_hex, const LogSink& log) {
  try {
    // A grid that does not match rows × cols is dropped without file or log line, before its cells
    // are indexed.
    if (rows <= 0 || cols <= 0 || occupancy.size() != static_cast<size_t>(rows) * cols) return;
    const int scale = std::max(rows, cols) < 400 ? 2 : 1;
    cv::Vec4b ink(255, 68, 68, 200);
    if (const auto rgb = parse_hex_rgb(color_hex)) ink = cv::Vec4b((*rgb)[0], (*rgb)[1], (*rgb)[2], 200);
    imaging::Image still = imaging::Image::create(imaging::Mode::RGBA, cols * scale, rows * scale);
    // Integer division maps each 2 × 2 block back to one cell when scale is 2: 300 rows by 120
    // columns become a still 240 wide and 600 high.
    for (int r = 0; r < rows * scale; ++r)
      for (int c = 0; c < cols * scale; ++c)
        if (occupancy[static_cast<size_t>(r / scale) * cols + c / scale]) still.mat.at<cv::Vec4b>(r, c) = ink;
    write_png_fast(still, path);
    if (log) log("[Worker] 阶段轮廓预览保存: " + path.string());
  } catch (const std::exception& e) {
    if (log) log(std::string("[Worker] 保存阶段轮廓预览失败: ") + e.what());
  }
}

}  // namespace kelvora::text_3d
