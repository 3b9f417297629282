/*
 * Redraws an image through a pair of matching grids, one cell at a time. bilinear_transform walks
 * the cells and fill_quad draws each one, trying the bilinear filler first and the nearest-pixel
 * filler if that refuses or throws. Both fillers stretch the source cell's bounding box linearly
 * over the destination cell's bounding box; the bilinear one also uses the destination outline as
 * a mask. Results overwrite the output directly, so where cells overlap the later one wins.
 */
#include "tools/designer/core/geometry/quad_fill.hpp"

#include "core/numeric.hpp"
#include "imaging/convert.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora::designer::geometry {

using imaging::Image;
using imaging::Mode;

namespace {

// Whole-pixel box of a quad limited to [0, width - 1] x [0, height - 1];
// coordinates are cut toward zero.
struct Box {
  // Both ends are inclusive, and a usable box spans at least two pixels each way. A quad from x =
  // 10.2 to 10.9 becomes 10 to 10 and is not drawn.
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool usable() const { return x1 > x0 && y1 > y0; }
};

// Converting an out-of-range double to int is undefined, hence the clamp first. Infinities become
// large finite limits, and NaN takes the negative one. 3.9 gives 3 and -0.7 gives 0.
int cut(double v) {
  if (!std::isfinite(v)) return v > 0 ? 1 << 30 : -(1 << 30);
  return int(std::trunc(std::clamp(v, -1e9, 1e9)));
}

// A quad wholly outside the image comes out reversed, which usable() rejects: x from 900 to 950 at
// width 800 gives x0 = 900 and x1 = 799.
Box box_of(const raster::geometry::Quad& q, int width, int height) {
  double lo_x = q[0].x, hi_x = q[0].x, lo_y = q[0].y, hi_y = q[0].y;
  for (const raster::geometry::Point& p : q) {
    lo_x = std::min(lo_x, p.x), hi_x = std::max(hi_x, p.x);
    lo_y = std::min(lo_y, p.y), hi_y = std::max(hi_y, p.y);
  }
  return {std::max(0, cut(lo_x)), std::max(0, cut(lo_y)), std::min(width - 1, cut(hi_x)),
          std::min(height - 1, cut(hi_y))};
}

// Evenly spaced sample positions from the source box's start over its span,
// both ends included, in single precision as the fill is specified.
std::vector<float> positions(int count, int start, int end) {
  // Five positions over 0 to 2 are 0, 0.5, 1, 1.5 and 2. The count must be at least 2 because of
  // the division by count - 1, which a usable destination box guarantees.
  const float span = float(std::max(1, end - start));
  std::vector<float> out(count);
  for (int k = 0; k < count; ++k) {
    const float u = float(k) / float(count - 1);
    out[k] = float(start) + u * span;
  }
  return out;
}

}  // namespace

// False means an unsupported pixel format and sends fill_quad to the other filler. A cell too
// small to draw returns true, since there is nothing left to retry.
bool fill_quad_bilinear(const cv::Mat& src, cv::Mat& dst, const raster::geometry::Quad& src_quad, const raster::geometry::Quad& dst_quad) {
  const int nch = src.channels();
  if (src.depth() != CV_8U || (nch != 1 && nch != 3 && nch != 4)) return false;
  if (dst.type() != CV_8UC4) return false;
  const Box db = box_of(dst_quad, dst.cols, dst.rows);
  if (!db.usable()) return true;
  const Box sb = box_of(src_quad, src.cols, src.rows);
  if (!sb.usable()) return true;
  const int wb = db.x1 - db.x0 + 1, hb = db.y1 - db.y0 + 1;
  const std::vector<float> sxs = positions(wb, sb.x0, sb.x1);
  const std::vector<float> sys = positions(hb, sb.y0, sb.y1);
  const int last_x = src.cols - 1, last_y = src.rows - 1;

  // Column-wise sampling terms, shared by every row of the box.
  std::vector<int> x0s(wb), x1s(wb);
  std::vector<float> wxs(wb);
  // At the last source column the right neighbour is clamped to the same column, so the read stays
  // inside the row. For sx = 2.25 the neighbours are 2 and 3 with weight 0.25 on the right.
  for (int k = 0; k < wb; ++k) {
    const float sx = sxs[k];
    const int x0 = int(std::floor(sx));
    x0s[k] = std::clamp(x0, 0, last_x);
    x1s[k] = std::min(x0s[k] + 1, last_x);
    wxs[k] = sx - float(x0);
  }
  for (int l = 0; l < hb; ++l) {
    const int py = db.y0 + l;
    // The inside test per edge is linear in x: cross_k = A_k + B_k * x.
    double A[4], B[4];
    // Expanding the cross product once per row leaves one multiplication and one addition per edge
    // for each pixel.
    for (int k = 0; k < 4; ++k) {
      const raster::geometry::Point p1 = dst_quad[k], p2 = dst_quad[(k + 1) % 4];
      B[k] = -(p2.y - p1.y);
      A[k] = (p2.x - p1.x) * (py - p1.y) + (p2.y - p1.y) * p1.x;
    }
    const float sy = sys[l];
    const int y0u = int(std::floor(sy));
    const int y0 = std::clamp(y0u, 0, last_y);
    const int y1 = std::min(y0 + 1, last_y);
    const float wy = sy - float(y0u);
    const uint8_t* r0 = src.ptr<uint8_t>(y0);
    const uint8_t* r1 = src.ptr<uint8_t>(y1);
    uint8_t* o = dst.ptr<uint8_t>(py);
    for (int k = 0; k < wb; ++k) {
      const int px = db.x0 + k;
      // A pixel is inside when all four values share a sign, so either winding works, including
      // mirrored cells. For the square (0,0), (4,0), (4,4), (0,4), pixel (2,1) gives 4, 8, 12 and
      // 8. The small tolerance keeps pixels lying on an edge, so neighbouring cells leave no seam
      // between them.
      bool all_pos = true, all_neg = true;
      for (int e = 0; e < 4; ++e) {
        const double c = A[e] + B[e] * px;
        all_pos = all_pos && c >= -1e-5;
        all_neg = all_neg && c <= 1e-5;
      }
      if (!all_pos && !all_neg) continue;
      const float wx = wxs[k];
      const int x0 = x0s[k], x1 = x1s[k];
      float v[4];
      for (int ch = 0; ch < nch; ++ch) {
        const float c00 = r0[x0 * nch + ch], c10 = r0[x1 * nch + ch];
        const float c01 = r1[x0 * nch + ch], c11 = r1[x1 * nch + ch];
        // Blends along x in both rows, then between the rows: 100 and 200 with wx = 0.25 give 125.
        // Alpha is interpolated like any other channel.
        v[ch] = (c00 * (1 - wx) + c10 * wx) * (1 - wy) + (c01 * (1 - wx) + c11 * wx) * wy;
      }
      uint8_t* d = o + px * 4;
      // The fraction is dropped, not rounded, so 127.9 is stored as 127.
      auto u8 = [](float f) { return uint8_t(std::clamp(f, 0.0f, 255.0f)); };
      if (nch == 4) {
        d[0] = u8(v[0]), d[1] = u8(v[1]), d[2] = u8(v[2]), d[3] = u8(v[3]);
      } else if (nch == 3) {
        d[0] = u8(v[0]), d[1] = u8(v[1]), d[2] = u8(v[2]), d[3] = 255;
      } else {
        d[0] = d[1] = d[2] = u8(v[0]), d[3] = 255;
      }
    }
  }
  return true;
}

// Covers the whole destination box without the outline test. Channel counts other than 3 and 4 are
// drawn as opaque grey from the first channel, which lets it take the two-channel sources the
// bilinear filler refuses.
void fill_quad_nearest(const cv::Mat& src, cv::Mat& dst, const raster::geometry::Quad& src_quad, const raster::geometry::Quad& dst_quad) {
  try {
    if (src.depth() != CV_8U || dst.type() != CV_8UC4 || src.empty()) return;
    const int nch = src.channels();
    const Box db = box_of(dst_quad, dst.cols, dst.rows);
    if (!db.usable()) return;
    const Box sb = box_of(src_quad, src.cols, src.rows);
    if (!sb.usable()) return;
    const int wb = db.x1 - db.x0 + 1, hb = db.y1 - db.y0 + 1;
    const std::vector<float> sxs = positions(wb, sb.x0, sb.x1);
    const std::vector<float> sys = positions(hb, sb.y0, sb.y1);
    std::vector<int> xs(wb);
    for (int k = 0; k < wb; ++k)
      xs[k] = std::clamp(int(numeric::round_half_even_int(sxs[k])), 0, src.cols - 1);
    for (int l = 0; l < hb; ++l) {
      const int sy = std::clamp(int(numeric::round_half_even_int(sys[l])), 0, src.rows - 1);
      const uint8_t* s = src.ptr<uint8_t>(sy);
      uint8_t* o = dst.ptr<uint8_t>(db.y0 + l) + db.x0 * 4;
      for (int k = 0; k < wb; ++k) {
        const uint8_t* p = s + xs[k] * nch;
        uint8_t* d = o + k * 4;
        if (nch == 4) {
          d[0] = p[0], d[1] = p[1], d[2] = p[2], d[3] = p[3];
        } else if (nch == 3) {
          d[0] = p[0], d[1] = p[1], d[2] = p[2], d[3] = 255;
        } else {
          d[0] = d[1] = d[2] = p[0], d[3] = 255;
        }
      }
    }
  } catch (...) {
    // A cell neither filler can draw stays empty.
  }
}

// An exception is treated like a refusal, so one failing cell does not stop the rest of the grid.
void fill_quad(const cv::Mat& src, cv::Mat& dst, const raster::geometry::Quad& src_quad, const raster::geometry::Quad& dst_quad) {
  bool done = false;
  try {
    done = fill_quad_bilinear(src, dst, src_quad, dst_quad);
  } catch (...) {
    done = false;
  }
  if (!done) fill_quad_nearest(src, dst, src_quad, dst_quad);
}

std::optional<Image> bilinear_transform(const Image& source, const Grid& src, const Grid& dst, raster::geometry::Size photo_size) {
  try {
    if (src.rows != dst.rows || src.cols != dst.cols || src.rows < 2 || src.cols < 2) return std::nullopt;
    // The coordinate arrays must match the declared shape before any node is read; widening to
    // size_t keeps the product from overflowing int.
    if (src.x.size() != size_t(src.rows) * src.cols || dst.x.size() != src.x.size() || dst.y.size() != src.x.size() ||
        src.y.size() != src.x.size())
      return std::nullopt;
    if (source.empty()) return std::nullopt;
    // Palette pixels are indices, and interpolating between them would yield unrelated colours.
    const Image readable = source.mode == Mode::P ? imaging::convert(source, Mode::RGBA) : source;
    // One bad side replaces both: 0 x 500 becomes 800 x 600.
    if (photo_size.width <= 0 || photo_size.height <= 0) photo_size = {800, 600};
    Image out = Image::create(Mode::RGBA, photo_size.width, photo_size.height);
    for (int i = 0; i + 1 < src.rows; ++i) {
      for (int j = 0; j + 1 < src.cols; ++j) {
        // Corners run around the cell, not row by row, because the outline test joins each corner
        // to the next. A grid of 3 x 4 nodes yields 2 x 3 cells.
        const raster::geometry::Quad sq{src.node(i, j), src.node(i, j + 1), src.node(i + 1, j + 1), src.node(i + 1, j)};
        const raster::geometry::Quad dq{dst.node(i, j), dst.node(i, j + 1), dst.node(i + 1, j + 1), dst.node(i + 1, j)};
        fill_quad(readable.mat, out.mat, sq, dq);
      }
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kelvora::designer::geometry
