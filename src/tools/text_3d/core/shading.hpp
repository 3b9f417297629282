#pragma once
// From the solid to flat-coloured polygons: one light intensity per face
// orientation (key, fill and rim lights, hemisphere ambient, a lighting
// preset and a material), one quadrilateral per exposed side of a surface
// cell, the top faces merged greedily into rectangles, and the box of axis
// limits the picture is framed by. Polygons live in flat arrays (twelve
// corner coordinates and three colour channels per quadrilateral) in grid
// units; pure functions, one call per render.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/text_3d/core/render_config.hpp"
#include "tools/text_3d/core/voxel_solid.hpp"

namespace kelvora::text_3d {

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

// Orientation names "top" (+z), "bottom" (−z), "right" (+x), "left" (−x),
// "front" (+y), "back" (−y).
struct FaceIntensities {
  double top = 0, bottom = 0, right = 0, left = 0, front = 0, back = 0;
};

// The direction from the scene towards the camera for an elevation and the
// configured azimuth (which the view uses negated).
Vec3 view_direction(double elevation_deg, double azimuth_deg);

FaceIntensities face_intensities(const RenderSettings& settings);

// The first six hex digits after any leading "#" as red, green and blue;
// nothing when fewer remain or one is not a hex digit.
std::optional<std::array<uint8_t, 3>> parse_hex_rgb(const std::string& hex_color);

// The text colour as channels 0..1: the first six hex digits after any
// leading "#"; (1.0, 0.27, 0.27) when they cannot be read.
std::array<double, 3> hex_to_rgb01(const std::string& hex_color);

// Quadrilaterals in flat arrays.
struct QuadSet {
  std::vector<float> corners;  // 12 per quad: four (x, y, z) corners in order around the quad
  std::vector<float> colours;  // 3 per quad, 0..1
  size_t size() const { return colours.size() / 3; }
  void add(const std::array<float, 12>& c, const std::array<double, 3>& rgb);
};

// One merged top rectangle over cells [i0, i1) × [j0, j1) at height `height`.
struct TopRect {
  int i0, j0, i1, j1;
  int height;
};

// Greedy merge of the marked top cells (nx × ny, row i-major): runs along j
// first, then grown along i while every cell of the run matches.
std::vector<TopRect> merge_top_faces(const std::vector<uint8_t>& top_mask, const std::vector<int32_t>& top_zmap,
                                     int nx, int ny);

inline constexpr float kTopLift = 0.02f;  // `z_epsilon`: tops sit just above the sides' upper edges

struct SolidPolygons {
  QuadSet sides;
  QuadSet tops;
};

SolidPolygons build_polygons(const VoxelGrid& surface, const AmbientOcclusion& ao, const FaceIntensities& light,
                             const std::array<double, 3>& base_colour);

// The axis limits: per axis the centre and half range, and the box aspect
// (x : y : z = 1 : 1 : (half_z / half_xy) × height_boost).
struct AxisBox {
  std::array<double, 3> centre{};
  std::array<double, 3> half{};
  std::array<double, 3> aspect{1.0, 1.0, 1.0};
};

AxisBox apply_axis_limits(const VoxelGrid& surface, const RenderSettings& settings, bool preview_fast);

}  // namespace kelvora::text_3d
