#pragma once
// Cell-by-cell drawing of a warped grid: each grid cell of the layer is drawn
// into its (generally non-rectangular) destination cell on a photo-sized RGBA
// array. The cell's bounding boxes are mapped onto each other linearly (an
// axis-aligned approximation of the cell's mapping) and the destination quad
// clips the result.
#include "raster/geometry/geometry_types.hpp"

#include <opencv2/core.hpp>

#include <optional>

namespace kelvora::designer::geometry {

// Node positions of an R x C grid, row-major, row 0 at the top.
struct Grid {
  int rows = 0;
  int cols = 0;
  std::vector<double> x;
  std::vector<double> y;

  Grid() = default;
  Grid(int r, int c) : rows(r), cols(c), x(size_t(r) * c, 0.0), y(size_t(r) * c, 0.0) {}
  double& at_x(int i, int j) { return x[size_t(i) * cols + j]; }
  double& at_y(int i, int j) { return y[size_t(i) * cols + j]; }
  double at_x(int i, int j) const { return x[size_t(i) * cols + j]; }
  double at_y(int i, int j) const { return y[size_t(i) * cols + j]; }
  raster::geometry::Point node(int i, int j) const { return {at_x(i, j), at_y(i, j)}; }
};

// Bilinear fill of one cell into `dst` (CV_8UC4). Sources with 1, 3 or 4
// channels; returns false (writing nothing) for any other channel count.
bool fill_quad_bilinear(const cv::Mat& src, cv::Mat& dst, const raster::geometry::Quad& src_quad, const raster::geometry::Quad& dst_quad);
// Nearest-neighbour fill of the whole destination box, no inside test.
void fill_quad_nearest(const cv::Mat& src, cv::Mat& dst, const raster::geometry::Quad& src_quad, const raster::geometry::Quad& dst_quad);
// The bilinear fill, falling back to the nearest-neighbour fill for a cell the
// bilinear fill cannot draw.
void fill_quad(const cv::Mat& src, cv::Mat& dst, const raster::geometry::Quad& src_quad, const raster::geometry::Quad& dst_quad);

// Draws every cell of the grids (rows from the top, columns from the left; a
// later cell overwrites an earlier one where they meet) into a zero-filled
// RGBA array of `photo_size`. Nothing when the grids do not match or the
// source cannot be read.
std::optional<imaging::Image> bilinear_transform(const imaging::Image& source, const Grid& src, const Grid& dst,
                                                 raster::geometry::Size photo_size);

}  // namespace kelvora::designer::geometry
