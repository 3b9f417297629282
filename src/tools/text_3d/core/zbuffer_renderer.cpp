#include "tools/text_3d/core/zbuffer_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace kelvora::text_3d {
namespace {

constexpr int kBandRows = 32;

double dot(const Vec3& a, const std::array<double, 3>& b) { return a.x * b[0] + a.y * b[1] + a.z * b[2]; }

// A quad on the screen: corners in pixels, its depth plane and its colour.
struct ScreenQuad {
  float x[4], y[4];
  float depth_a, depth_b, depth_c;  // depth = a·x + b·y + c
  uint32_t colour;                  // RGBA bytes in memory order
  int row0, row1;                   // rows whose centres it may cover
  float edge_half;                  // half the edge band (0: none)
};

uint32_t pack_rgba(const float* rgb) {
  uint8_t px[4];
  for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>(std::lround(std::clamp(rgb[c], 0.0f, 1.0f) * 255.0f));
  px[3] = 255;
  uint32_t v;
  std::memcpy(&v, px, 4);
  return v;
}

uint32_t black_rgba() {
  const uint8_t px[4] = {0, 0, 0, 255};
  uint32_t v;
  std::memcpy(&v, px, 4);
  return v;
}

// First row whose centre lies at or below y (centres at row + 0.5).
int first_row_at_or_after(double y) { return static_cast<int>(std::ceil(y - 0.5)); }

bool make_screen_quad(const ViewTransform& view, const float* corners, const float* rgb, double edge_width, int height,
                      ScreenQuad& q) {
  double px[4], py[4], pz[4];
  for (int v = 0; v < 4; ++v) {
    const auto p = view.project(corners[3 * v], corners[3 * v + 1], corners[3 * v + 2]);
    px[v] = p[0];
    py[v] = p[1];
    pz[v] = p[2];
    q.x[v] = static_cast<float>(p[0]);
    q.y[v] = static_cast<float>(p[1]);
  }
  // The depth plane through three corners (a projected rectangle is a
  // parallelogram, so the fourth lies on it too).
  const double d1x = px[1] - px[0], d1y = py[1] - py[0], d1z = pz[1] - pz[0];
  const double d2x = px[2] - px[0], d2y = py[2] - py[0], d2z = pz[2] - pz[0];
  const double det = d1x * d2y - d2x * d1y;
  if (!(std::abs(det) > 1e-9)) return false;  // seen edge-on: it covers no area
  const double a = (d1z * d2y - d2z * d1y) / det, b = (d1x * d2z - d2x * d1z) / det;
  q.depth_a = static_cast<float>(a);
  q.depth_b = static_cast<float>(b);
  q.depth_c = static_cast<float>(pz[0] - a * px[0] - b * py[0]);
  q.colour = pack_rgba(rgb);
  q.edge_half = static_cast<float>(edge_width / 2.0);
  float ymin = q.y[0], ymax = q.y[0];
  for (int v = 1; v < 4; ++v) {
    ymin = std::min(ymin, q.y[v]);
    ymax = std::max(ymax, q.y[v]);
  }
  q.row0 = std::max(0, first_row_at_or_after(ymin - q.edge_half));
  q.row1 = std::min(height, first_row_at_or_after(ymax + q.edge_half));
  return q.row0 < q.row1;
}

// Span of pixel columns whose centres lie inside the quad on the row with
// centre yc: [x_left, x_right). Each edge is evaluated from its upper end,
// whatever the quad's winding, so two quads sharing an edge compute the very
// same crossing and split the pixels on it between them.
bool row_span(const ScreenQuad& q, double yc, double& x_left, double& x_right) {
  bool any = false;
  double lo = 0, hi = 0;
  for (int e = 0; e < 4; ++e) {
    double xa = q.x[e], ya = q.y[e], xb = q.x[(e + 1) & 3], yb = q.y[(e + 1) & 3];
    if (ya == yb) continue;
    if (ya > yb || (ya == yb && xa > xb)) {
      std::swap(xa, xb);
      std::swap(ya, yb);
    }
    if (yc < ya || yc >= yb) continue;
    const double x = xa + (yc - ya) * (xb - xa) / (yb - ya);
    if (!any) {
      lo = hi = x;
      any = true;
    } else {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  }
  x_left = lo;
  x_right = hi;
  return any && hi > lo;
}

void fill_row(const ScreenQuad& q, int row, int width, float* zrow, uint32_t* prow) {
  const double yc = row + 0.5;
  double xl, xr;
  if (!row_span(q, yc, xl, xr)) return;
  const int c0 = std::max(0, first_row_at_or_after(xl));
  const int c1 = std::min(width, first_row_at_or_after(xr));
  if (c0 >= c1) return;
  const float a = q.depth_a;
  const float base = q.depth_a * (static_cast<float>(c0) + 0.5f) + q.depth_b * static_cast<float>(yc) + q.depth_c;
  const uint32_t colour = q.colour;
  float* z = zrow + c0;
  uint32_t* p = prow + c0;
  const int n = c1 - c0;
  for (int c = 0; c < n; ++c) {
    const float d = base + a * static_cast<float>(c);
    if (d > z[c]) {
      z[c] = d;
      p[c] = colour;
    }
  }
}

// A quad with edge bands: every pixel centre within half the band of the
// quad's outline (inside or out) is black, the rest of the quad its colour.
void fill_row_with_edges(const ScreenQuad& q, int row, int width, float* zrow, uint32_t* prow) {
  const double yc = row + 0.5;
  const double h = q.edge_half;
  // Signed distances to the four edge lines, positive inside.
  double nx[4], ny[4], off[4];
  double area2 = 0;
  for (int e = 0; e < 4; ++e) area2 += double(q.x[e]) * q.y[(e + 1) & 3] - double(q.x[(e + 1) & 3]) * q.y[e];
  const double sign = area2 > 0 ? 1.0 : -1.0;
  double xmin = q.x[0], xmax = q.x[0];
  for (int e = 0; e < 4; ++e) {
    const double ex = double(q.x[(e + 1) & 3]) - q.x[e], ey = double(q.y[(e + 1) & 3]) - q.y[e];
    const double len = std::hypot(ex, ey);
    if (len <= 0) {
      nx[e] = ny[e] = 0;
      off[e] = std::numeric_limits<double>::infinity();
    } else {
      // Inward normal of a counter-clockwise outline (in y-down pixels the
      // sign of the doubled area tells the winding).
      nx[e] = -ey / len * sign;
      ny[e] = ex / len * sign;
      off[e] = -(nx[e] * q.x[e] + ny[e] * q.y[e]);
    }
    xmin = std::min<double>(xmin, q.x[e]);
    xmax = std::max<double>(xmax, q.x[e]);
  }
  const int c0 = std::max(0, first_row_at_or_after(xmin - h));
  const int c1 = std::min(width, first_row_at_or_after(xmax + h));
  const uint32_t black = black_rgba();
  for (int c = c0; c < c1; ++c) {
    const double xc = c + 0.5;
    double dmin = std::numeric_limits<double>::infinity();
    for (int e = 0; e < 4; ++e) dmin = std::min(dmin, nx[e] * xc + ny[e] * yc + off[e]);
    if (!(dmin >= -h)) continue;
    const float d = q.depth_a * static_cast<float>(xc) + q.depth_b * static_cast<float>(yc) + q.depth_c;
    if (d > zrow[c]) {
      zrow[c] = d;
      prow[c] = dmin < h ? black : q.colour;
    }
  }
}

}  // namespace

ViewTransform::ViewTransform(const AxisBox& box, double elevation_deg, double azimuth_deg, int width, int height)
    : box_(box), width_(width), height_(height) {
  toward_viewer_ = view_direction(elevation_deg, azimuth_deg);
  // unit(up × f), written out so that a view straight from above keeps a
  // defined screen direction: (−sin a, cos a, 0), turned round past the pole.
  const double a = -azimuth_deg * std::numbers::pi / 180.0;
  const double flip = std::cos(elevation_deg * std::numbers::pi / 180.0) < 0 ? -1.0 : 1.0;
  right_ = {-std::sin(a) * flip, std::cos(a) * flip, 0.0};
  const Vec3& f = toward_viewer_;
  up_ = {f.y * right_.z - f.z * right_.y, f.z * right_.x - f.x * right_.z, f.x * right_.y - f.y * right_.x};
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  bool first = true;
  for (int corner = 0; corner < 8; ++corner) {
    const std::array<double, 3> b = {(corner & 1 ? 1.0 : -1.0) * box.aspect[0],
                                     (corner & 2 ? 1.0 : -1.0) * box.aspect[1],
                                     (corner & 4 ? 1.0 : -1.0) * box.aspect[2]};
    const double sx = dot(right_, b), sy = dot(up_, b);
    xmin = first ? sx : std::min(xmin, sx);
    xmax = first ? sx : std::max(xmax, sx);
    ymin = first ? sy : std::min(ymin, sy);
    ymax = first ? sy : std::max(ymax, sy);
    first = false;
  }
  const double span_x = std::max(xmax - xmin, 1e-12), span_y = std::max(ymax - ymin, 1e-12);
  scale_ = std::min(width / span_x, height / span_y);
  origin_x_ = width / 2.0 - scale_ * (xmin + xmax) / 2.0;
  origin_y_ = height / 2.0 + scale_ * (ymin + ymax) / 2.0;
}

std::array<double, 3> ViewTransform::to_box(double x, double y, double z) const {
  const double p[3] = {x, y, z};
  std::array<double, 3> b{};
  for (int a = 0; a < 3; ++a) {
    const double half = box_.half[a] > 0 ? box_.half[a] : 1.0;
    b[a] = (p[a] - box_.centre[a]) / half * box_.aspect[a];
  }
  return b;
}

std::array<double, 3> ViewTransform::project(double x, double y, double z) const {
  const auto b = to_box(x, y, z);
  return {origin_x_ + scale_ * dot(right_, b), origin_y_ - scale_ * dot(up_, b), dot(toward_viewer_, b)};
}

void render_quads_into(const ViewTransform& view, imaging::Image& canvas, const std::vector<QuadLayer>& layers) {
  const int W = canvas.width(), H = canvas.height();
  if (W <= 0 || H <= 0) return;
  std::vector<ScreenQuad> quads;
  size_t total = 0;
  for (const auto& layer : layers) total += layer.quads ? layer.quads->size() : 0;
  quads.reserve(total);
  for (const auto& layer : layers) {
    if (!layer.quads) continue;
    const QuadSet& set = *layer.quads;
    for (size_t n = 0; n < set.size(); ++n) {
      ScreenQuad q;
      if (make_screen_quad(view, &set.corners[12 * n], &set.colours[3 * n], layer.edge_width_px, H, q))
        quads.push_back(q);
    }
  }

  // Bands of rows: each quad is listed in every band it reaches, in drawing order.
  const int bands = (H + kBandRows - 1) / kBandRows;
  std::vector<uint32_t> start(static_cast<size_t>(bands) + 1, 0);
  for (const auto& q : quads)
    for (int b = q.row0 / kBandRows; b <= (q.row1 - 1) / kBandRows; ++b) ++start[static_cast<size_t>(b) + 1];
  for (int b = 0; b < bands; ++b) start[static_cast<size_t>(b) + 1] += start[static_cast<size_t>(b)];
  std::vector<uint32_t> members(start.back());
  {
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (uint32_t n = 0; n < quads.size(); ++n)
      for (int b = quads[n].row0 / kBandRows; b <= (quads[n].row1 - 1) / kBandRows; ++b) members[next[b]++] = n;
  }

  std::vector<float> depth(static_cast<size_t>(W) * kBandRows);
  for (int b = 0; b < bands; ++b) {
    const int r0 = b * kBandRows, r1 = std::min(H, r0 + kBandRows);
    std::fill(depth.begin(), depth.end(), -std::numeric_limits<float>::infinity());
    for (uint32_t m = start[b]; m < start[static_cast<size_t>(b) + 1]; ++m) {
      const ScreenQuad& q = quads[members[m]];
      const int ra = std::max(r0, q.row0), rb = std::min(r1, q.row1);
      for (int row = ra; row < rb; ++row) {
        float* zrow = depth.data() + static_cast<size_t>(row - r0) * W;
        uint32_t* prow = canvas.mat.ptr<uint32_t>(row);
        if (q.edge_half > 0) {
          fill_row_with_edges(q, row, W, zrow, prow);
        } else {
          fill_row(q, row, W, zrow, prow);
        }
      }
    }
  }
}

imaging::Image render_quads(const ViewTransform& view, int width, int height, const std::vector<QuadLayer>& layers) {
  imaging::Image canvas = imaging::Image::create(imaging::Mode::RGBA, std::max(1, width), std::max(1, height));
  render_quads_into(view, canvas, layers);
  return canvas;
}

}  // namespace kelvora::text_3d
