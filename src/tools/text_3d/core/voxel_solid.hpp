#pragma once
// The extruded solid: the point set's footprint as columns of a boolean
// voxel grid, sized so that the cell count stays within a budget set by
// depth, quality and preview speed; the surface cells; and the ambient
// occlusion (how enclosed each cell is). Grids are flat arrays indexed
// ((i * ny) + j) * nz + k, with i along the text line (x), j up the text (y)
// and k along the extrusion (z). Pure functions, one call per render.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/text_3d/core/glyph_mask.hpp"
#include "tools/text_3d/core/render_config.hpp"

namespace kelvora::text_3d {

struct VoxelGrid {
  int nx = 0, ny = 0, nz = 0;  // nz counts every layer (the configured layers + 2)
  std::vector<uint8_t> cells;  // 0 or 1

  VoxelGrid() = default;
  VoxelGrid(int x, int y, int z) : nx(x), ny(y), nz(z), cells(static_cast<size_t>(x) * y * z, 0) {}
  size_t index(int i, int j, int k) const { return (static_cast<size_t>(i) * ny + j) * nz + k; }
  bool at(int i, int j, int k) const { return cells[index(i, j, k)] != 0; }
  bool inside(int i, int j, int k) const { return i >= 0 && j >= 0 && k >= 0 && i < nx && j < ny && k < nz; }
  size_t filled_count() const;
  // "(nx, ny, nz)".
  std::string shape_text() const;
};

// The grid's resolution, decided from the unrotated extents.
struct VoxelSizing {
  int voxel_size = 1;
  int nz = 1;                  // layers before the two extra ones
  long long estimate = 0;      // cells the grid will have
  long long limit_voxels = 0;  // the budget
  int max_nz = 0;
  // "[Worker] 体素降级: voxel_size=…, nz=…, est=…, limit=…"
  std::string log_line() const;
};

// Sizing from the x and y extents (truncated coordinates), the depth, the
// quality, whether the text holds an ASCII letter or digit, and the preview
// flag.
VoxelSizing size_voxel_grid(long long x_extent, long long y_extent, long long depth, const std::string& quality,
                            bool ascii_letters, bool preview_fast);

// R = Rz · Ry · Rx (degrees), applied to every point.
void apply_rotation_worker(std::vector<double>& x, std::vector<double>& y, std::vector<double>& z, double angle_x,
                           double angle_y, double angle_z);

struct VoxelBuild {
  VoxelGrid filled;
  int voxel_size = 1;
  VoxelSizing sizing;
};

// Sizes the grid from the points, rotates them when an angle is set, and
// fills every occupied column through all layers. `log` receives the sizing
// line and the grid line. The points are consumed (rotated in place).
VoxelBuild build_voxel_grid(PointSet& points, const RenderSettings& settings, long long depth_cfg, bool preview_fast,
                            const std::function<void(const std::string&)>& log);

// The filled cells that are not interior (an interior cell lies off the
// border with all six neighbours filled).
VoxelGrid surface_of(const VoxelGrid& filled);

struct AmbientOcclusion {
  bool enabled = false;
  double strength = 0.0;
  std::vector<float> map;  // per cell: filled face neighbours / 6 (empty when off)
  // The darkening factor of a face of cell `index`: 1 − strength × map.
  double factor(size_t index) const { return enabled ? 1.0 - strength * map[index] : 1.0; }
};

AmbientOcclusion compute_ambient_occlusion(const VoxelGrid& filled, const RenderSettings& settings);

// The silhouette seen along z: one value per (i, j), set where the column is filled.
std::vector<uint8_t> footprint(const VoxelGrid& filled);

}  // namespace kelvora::text_3d
