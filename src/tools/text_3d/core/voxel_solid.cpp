/*
 * Turns a point set into a boolean voxel solid, then derives its surface cells, a neighbour-count
 * occlusion map and a flat footprint. build_voxel_grid is the entry: it asks size_voxel_grid for a
 * resolution, rotates the points in place, marks the (i, j) columns they hit and fills those
 * columns through all layers. The three later passes read the finished grid and don't depend on
 * one another. The code relies on k being the fastest index, which makes a column one contiguous
 * run of nz bytes.
 */
#include "tools/text_3d/core/voxel_solid.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "services/text/utf8_text.hpp"

namespace kelvora::text_3d {
namespace {

long long ceil_to_integer(double v) { return static_cast<long long>(std::ceil(v)); }

bool holds_ascii_letter_or_digit(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

// Counts bytes equal to exactly 1, while at() accepts any non-zero byte, so code that writes cells
// has to store 1 for the two to agree.
size_t VoxelGrid::filled_count() const {
  return static_cast<size_t>(std::count(cells.begin(), cells.end(), uint8_t{1}));
}

std::string VoxelGrid::shape_text() const {
  return "(" + std::to_string(nx) + ", " + std::to_string(ny) + ", " + std::to_string(nz) + ")";
}

std::string VoxelSizing::log_line() const {
  return "[Worker] 体素降级: voxel_size=" + std::to_string(voxel_size) + ", nz=" + std::to_string(nz) +
         ", est=" + std::to_string(estimate) + ", limit=" + std::to_string(limit_voxels);
}

// Picks the smallest voxel size that meets two lower bounds, then coarsens it until the estimate
// fits the limit. Extents 1000 × 200 at depth 50, standard quality with letters: target 220 gives
// ceil(4.55) = 5, the volume bound gives ceil(cbrt(6.25)) = 2, so the size is 5. That makes 10
// layers and an estimate of 202 × 42 × 12 = 101,808 cells, well under 1,600,000.
VoxelSizing size_voxel_grid(long long x_extent, long long y_extent, long long depth, const std::string& quality,
                            bool ascii_letters, bool preview_fast) {
  const bool high = quality == kQualityHigh;
  long long base = ascii_letters ? 220 : 180;
  if (high) {
    base = static_cast<long long>(base * 2.0);
  } else if (quality == kQualityFast) {
    base = std::max<long long>(100, static_cast<long long>(base * 0.7));
  }
  // Applied to the base already scaled by quality, with high quality exempt: 220 becomes 165. The
  // preview cut of the cell limit further down has no such exemption.
  if (preview_fast && !high) base = std::max<long long>(120, static_cast<long long>(base * 0.75));

  long long target = base;
  long long limit = 1'600'000;
  long long max_nz = 140;
  // Deeper solids get a coarser target, a smaller budget and fewer layers. The larger threshold
  // has to be tested first, or a depth of 400 would stop at the 250 branch.
  if (depth >= 400) {
    target = std::max<long long>(120, static_cast<long long>(base * 0.8));
    limit = 900'000;
    max_nz = 80;
  } else if (depth >= 250) {
    target = std::max<long long>(140, static_cast<long long>(base * 0.9));
    limit = 1'200'000;
    max_nz = 100;
  }
  if (high) limit = static_cast<long long>(limit * 1.4);
  if (preview_fast) {
    limit = static_cast<long long>(limit * 0.55);
    max_nz = std::max<long long>(24, static_cast<long long>(max_nz * 0.6));
  }

  const double max_dim = static_cast<double>(std::max(x_extent, y_extent));
  long long vs = std::max<long long>(1, ceil_to_integer(max_dim / static_cast<double>(target)));
  // Zero extents or depth are raised to 1 so that the volume and the layer count stay positive.
  const long long dx = std::max<long long>(1, x_extent), dy = std::max<long long>(1, y_extent),
                  dz = std::max<long long>(1, depth);
  const double cells = static_cast<double>(dx) * static_cast<double>(dy) * static_cast<double>(dz);
  vs = std::max({vs, ceil_to_integer(std::pow(cells / static_cast<double>(limit), 1.0 / 3.0)), 1LL});

  auto layers = [&](long long size) {
    return std::min(std::max<long long>(1, ceil_to_integer(static_cast<double>(dz) / static_cast<double>(size))),
                    max_nz);
  };
  // The + 2 on x and y mirrors the column counts in build_voxel_grid, and nz + 2 its layer count;
  // keep the formulas in step.
  auto estimate = [&](long long size, long long nz) { return (dx / size + 2) * (dy / size + 2) * (nz + 2); };
  long long nz = layers(vs);
  long long est = estimate(vs, nz);
  // The volume bound ignores the extra cells, so it can come out too fine: 220 × 220 × 33 passes
  // at size 1, but 222 × 222 × 35 = 1,724,940 exceeds 1,600,000. Size 2 gives 112 × 112 × 19 =
  // 238,336. The loop ends because the estimate shrinks towards 2 × 2 × 3 = 12.
  while (est > limit) {
    ++vs;
    nz = layers(vs);
    est = estimate(vs, nz);
  }
  VoxelSizing out;
  out.voxel_size = static_cast<int>(vs);
  out.nz = static_cast<int>(nz);
  out.estimate = est;
  out.limit_voxels = limit;
  out.max_nz = static_cast<int>(max_nz);
  return out;
}

void apply_rotation_worker(std::vector<double>& x, std::vector<double>& y, std::vector<double>& z, double angle_x,
                           double angle_y, double angle_z) {
  const double ax = angle_x * std::numbers::pi / 180.0, ay = angle_y * std::numbers::pi / 180.0,
               az = angle_z * std::numbers::pi / 180.0;
  const double cx = std::cos(ax), sx = std::sin(ax), cy = std::cos(ay), sy = std::sin(ay), cz = std::cos(az),
               sz = std::sin(az);
  // Rz · Ry · Rx written out.
  const double r[3][3] = {
      {cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx},
      {sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx},
      {-sy, cy * sx, cy * cx},
  };
  for (size_t n = 0; n < x.size(); ++n) {
    // The three coordinates are copied first because the rows overwrite them in place; the y row
    // still needs the old x. y and z must be at least as long as x.
    const double px = x[n], py = y[n], pz = z[n];
    x[n] = r[0][0] * px + r[0][1] * py + r[0][2] * pz;
    y[n] = r[1][0] * px + r[1][1] * py + r[1][2] * pz;
    z[n] = r[2][0] * px + r[2][1] * py + r[2][2] * pz;
  }
}

VoxelBuild build_voxel_grid(PointSet& points, const RenderSettings& settings, long long depth_cfg, bool preview_fast,
                            const std::function<void(const std::string&)>& log) {
  VoxelBuild out;
  // No points give a 0 × 0 × 0 grid and no log lines.
  if (points.empty()) return out;
  auto truncated_range = [](const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    // A coordinate that is no finite number would index outside the grid.
    if (!std::isfinite(*lo) || !std::isfinite(*hi)) throw std::runtime_error("点坐标无效");
    return std::pair<long long, long long>(static_cast<long long>(std::trunc(*lo)),
                                           static_cast<long long>(std::trunc(*hi)));
  };
  const auto [x0_min, x0_max] = truncated_range(points.x);
  const auto [y0_min, y0_max] = truncated_range(points.y);
  // Sizing comes before rotation, so voxel size and layer count don't depend on the angles. The
  // column counts below are measured again on the rotated points.
  out.sizing = size_voxel_grid(x0_max - x0_min, y0_max - y0_min, depth_cfg, settings.render_quality,
                               holds_ascii_letter_or_digit(settings.text), preview_fast);
  if (log) log(out.sizing.log_line());

  if (settings.rotation_x != 0 || settings.rotation_y != 0 || settings.rotation_z != 0)
    apply_rotation_worker(points.x, points.y, points.z, settings.rotation_x, settings.rotation_y, settings.rotation_z);

  const long long vs = out.sizing.voxel_size;
  const auto [x_min, x_max] = truncated_range(points.x);
  const auto [y_min, y_max] = truncated_range(points.y);
  const int nx = static_cast<int>((x_max - x_min) / vs + 2);
  const int ny = static_cast<int>((y_max - y_min) / vs + 2);
  const int nz = out.sizing.nz + 2;
  out.filled = VoxelGrid(nx, ny, nz);
  out.voxel_size = static_cast<int>(vs);

  // Occupied columns first, then every layer of each.
  std::vector<uint8_t> column(static_cast<size_t>(nx) * ny, 0);
  const double size = static_cast<double>(vs);
  // The rotated z is not read: the solid is the points' projection onto the xy plane, extruded
  // straight.
  for (size_t n = 0; n < points.size(); ++n) {
    const double fi = std::floor((points.x[n] - static_cast<double>(x_min)) / size);
    const double fj = std::floor((points.y[n] - static_cast<double>(y_min)) / size);
    // Truncation goes towards zero, so a lowest x of −3.7 gives x_min = −3 and index −1. Such a
    // point is dropped here, before the cast to size_t would turn it into a huge index.
    if (fi < 0 || fj < 0 || fi >= nx || fj >= ny) continue;
    column[static_cast<size_t>(fi) * ny + static_cast<size_t>(fj)] = 1;
  }
  // Column c is i * ny + j, so its cells start at c * nz, matching VoxelGrid::index.
  for (size_t c = 0; c < column.size(); ++c)
    if (column[c]) std::fill_n(out.filled.cells.begin() + static_cast<std::ptrdiff_t>(c * nz), nz, uint8_t{1});
  if (log) log("[Worker] 创建体素网格: " + out.filled.shape_text());
  return out;
}

VoxelGrid surface_of(const VoxelGrid& g) {
  VoxelGrid s(g.nx, g.ny, g.nz);
  const bool thin = g.nx <= 2 || g.ny <= 2 || g.nz <= 2;
  for (int i = 0; i < g.nx; ++i)
    for (int j = 0; j < g.ny; ++j)
      for (int k = 0; k < g.nz; ++k) {
        const size_t idx = g.index(i, j, k);
        if (!g.cells[idx]) continue;
        // Border cells count as surface without a neighbour test, which also keeps the six reads
        // below inside the grid. A full 3 × 3 × 3 block keeps 26 cells and loses its centre.
        bool interior = !thin && i > 0 && j > 0 && k > 0 && i < g.nx - 1 && j < g.ny - 1 && k < g.nz - 1;
        if (interior) {
          interior = g.at(i - 1, j, k) && g.at(i + 1, j, k) && g.at(i, j - 1, k) && g.at(i, j + 1, k) &&
                     g.at(i, j, k - 1) && g.at(i, j, k + 1);
        }
        s.cells[idx] = interior ? 0 : 1;
      }
  return s;
}

AmbientOcclusion compute_ambient_occlusion(const VoxelGrid& g, const RenderSettings& settings) {
  AmbientOcclusion ao;
  ao.enabled = settings.ao_enabled;
  ao.strength = settings.ao_strength;
  if (!ao.enabled) return ao;
  ao.map.assign(g.cells.size(), 0.0f);
  static constexpr int kSteps[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (int i = 0; i < g.nx; ++i)
    for (int j = 0; j < g.ny; ++j)
      for (int k = 0; k < g.nz; ++k) {
        // Neighbours beyond the grid count as empty. In a full 3 × 3 × 3 block a corner has 3 of
        // 6, giving 0.5, and at strength 0.25 a factor of 0.875.
        int count = 0;
        for (const auto& d : kSteps) {
          const int a = i + d[0], b = j + d[1], c = k + d[2];
          if (g.inside(a, b, c) && g.at(a, b, c)) ++count;
        }
        ao.map[g.index(i, j, k)] = static_cast<float>(count) / 6.0f;
      }
  return ao;
}

std::vector<uint8_t> footprint(const VoxelGrid& g) {
  std::vector<uint8_t> out(static_cast<size_t>(g.nx) * g.ny, 0);
  for (int i = 0; i < g.nx; ++i)
    for (int j = 0; j < g.ny; ++j) {
      const auto begin = g.cells.begin() + static_cast<std::ptrdiff_t>(g.index(i, j, 0));
      out[static_cast<size_t>(i) * g.ny + j] = std::any_of(begin, begin + g.nz, [](uint8_t v) { return v != 0; });
    }
  return out;
}

}  // namespace kelvora::text_3d
