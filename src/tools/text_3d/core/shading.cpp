/*
 * Works out the brightness, coloured geometry and visible range of the voxel solid before it is
 * projected. face_intensities reduces preset, material and light direction to one number for each
 * of the six axis directions, and build_polygons multiplies these with the base colour and the
 * ambient occlusion. Exposed sides and bottoms become one quad per voxel face, while tops are
 * collected in a height map and joined into rectangles by merge_top_faces. apply_axis_limits reads
 * a surface grid of the same kind to choose the axis box. Quad corners are in voxel units, voxel i
 * spanning i to i + 1.
 */
#include "tools/text_3d/core/shading.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/colour.hpp"

namespace kelvora::text_3d {
namespace {

Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator*(double s, Vec3 a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// A vector of nearly no length is returned unchanged, which avoids dividing by zero; callers may
// therefore get a result that is not of length 1.
Vec3 unit(Vec3 v) {
  const double n = std::sqrt(dot(v, v));
  return n > 0.000001 ? (1.0 / n) * v : v;
}

// Weights of the lighting sum in face_intensities. shininess is the exponent of the highlights, so
// a larger value makes them narrower, and gamma is the exponent applied to the finished sum.
struct Preset {
  double ambient_base, ambient_sky, ambient_ground;
  double diffuse_key, diffuse_fill, diffuse_rim;
  double specular_key, specular_rim, shininess, gamma;
};

Preset preset_of(const std::string& name) {
  if (name == "柔和") return {0.08, 0.36, 0.20, 0.80, 0.30, 0.20, 0.25, 0.35, 24, 0.92};
  if (name == "平面") return {0.10, 0.28, 0.18, 0.90, 0.40, 0.25, 0.05, 0.08, 8, 1.0};
  // The default for names not listed above, an empty one included.
  return {0.06, 0.30, 0.14, 0.95, 0.35, 0.25, 0.35, 0.45, 48, 1.0};
}

// How a material scales a preset's weights; "塑料" and unknown names change nothing.
struct MaterialScale {
  double specular_key, specular_rim, diffuse_key, diffuse_fill, diffuse_rim, shininess;
};

// With the default preset, "金属" raises specular_key from 0.35 to 0.56 and shininess from 48 to
// 67.2, while diffuse_key drops slightly.
MaterialScale material_of(const std::string& name) {
  if (name == "金属") return {1.6, 1.8, 0.95, 0.9, 0.95, 1.4};
  if (name == "哑光") return {0.25, 0.25, 1.05, 1.05, 1.05, 0.6};
  return {1, 1, 1, 1, 1, 1};
}

// The rows are not of unit length; face_intensities normalises what it gets. An unknown name falls
// back to the same vector as "右下".
Vec3 light_direction_vector(const std::string& name) {
  struct Row {
    const char* name;
    Vec3 v;
  };
  static const Row rows[] = {
      {"右上", {1.0, 0.5, 1.0}},  {"左上", {-1.0, 0.5, 1.0}}, {"右下", {1.0, 0.5, -0.5}}, {"左下", {-1.0, 0.5, -0.5}},
      {"正上", {0.0, 0.3, 1.2}},  {"正前", {0.0, 1.0, 0.3}},  {"正左", {-1.0, 0.3, 0.5}}, {"正右", {1.0, 0.3, 0.5}},
  };
  for (const auto& r : rows)
    if (name == r.name) return r.v;
  return {1.0, 0.5, -0.5};
}

}  // namespace

Vec3 view_direction(double elevation_deg, double azimuth_deg) {
  // The azimuth is negated, so at elevation 0 an azimuth of 90 gives (0, -1, 0), not (0, 1, 0). An
  // elevation of 90 gives (0, 0, 1).
  const double e = elevation_deg * std::numbers::pi / 180.0, a = -azimuth_deg * std::numbers::pi / 180.0;
  return unit({std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)});
}

FaceIntensities face_intensities(const RenderSettings& s) {
  const Vec3 up{0, 0, 1};
  const Vec3 f = view_direction(s.view_elevation, s.view_azimuth);
  // Looking straight up or down makes f parallel to up and the cross product nearly zero. unit
  // leaves it so, and right then adds practically nothing to the key light.
  const Vec3 right = unit(cross(f, up));
  Vec3 key, fill, rim, view;
  // When the light follows the view, face brightness changes with the view angles. In the other
  // branch it depends only on the named direction, so turning the view leaves the colours as they
  // are.
  if (s.light_follow_view) {
    key = unit(0.9 * f + 0.35 * up + 0.2 * right);
    fill = unit(-0.6 * f + 0.25 * up);
    rim = unit(-1.0 * f + 0.05 * up);
    view = unit(-1.0 * f);
  } else {
    key = unit(light_direction_vector(s.light_direction));
    fill = unit(-0.6 * key + 0.25 * up);
    rim = unit(-1.0 * key + 0.05 * up);
    view = unit(-1.0 * key);
  }
  Preset p = preset_of(s.lighting_preset);
  const MaterialScale m = material_of(s.material);
  // The material scales the local copy of the preset; its ambient weights and gamma are left
  // alone.
  p.specular_key *= m.specular_key;
  p.specular_rim *= m.specular_rim;
  p.diffuse_key *= m.diffuse_key;
  p.diffuse_fill *= m.diffuse_fill;
  p.diffuse_rim *= m.diffuse_rim;
  p.shininess *= m.shininess;
  const Vec3 half_key = unit(key + view), half_rim = unit(rim + view);
  auto intensity = [&](Vec3 n) {
    // Negative products are cut to 0, so a light behind a face adds nothing. The same cut below
    // keeps std::pow from a negative base, which would give NaN with a fractional exponent.
    const double d_key = std::max(0.0, dot(key, n)), d_fill = std::max(0.0, dot(fill, n)),
                 d_rim = std::max(0.0, dot(rim, n));
    const double s_key = std::pow(std::max(0.0, dot(half_key, n)), p.shininess);
    const double s_rim = std::pow(std::max(0.0, dot(half_rim, n)), p.shininess);
    // The sky term counts for faces turned up, the ground term for those turned down. In the
    // default preset the top gets 0.06 + 0.30 = 0.36, the bottom 0.06 + 0.14 = 0.20 and a vertical
    // side 0.06.
    const double ambient = p.ambient_base + p.ambient_sky * std::pow(std::max(0.0, n.z), 0.6) +
                           p.ambient_ground * std::pow(std::max(0.0, -n.z), 0.6);
    double value = ambient + p.diffuse_key * d_key + p.diffuse_fill * d_fill + p.diffuse_rim * d_rim +
                   p.specular_key * s_key + p.specular_rim * s_rim;
    // The result may exceed 1; QuadSet::add limits the final colour. A gamma below 1 brightens the
    // darker values: 0.5 becomes about 0.53 at 0.92.
    value = std::clamp(value, 0.0, 1.35);
    return std::pow(value, p.gamma);
  };
  FaceIntensities out;
  // The directions must match the faces in build_polygons: right is +x, front is +y and top is +z.
  out.top = intensity({0, 0, 1});
  out.bottom = intensity({0, 0, -1});
  out.right = intensity({1, 0, 0});
  out.left = intensity({-1, 0, 0});
  out.front = intensity({0, 1, 0});
  out.back = intensity({0, -1, 0});
  return out;
}

std::optional<std::array<uint8_t, 3>> parse_hex_rgb(const std::string& hex_color) {
  return parse_hex_colour(hex_color, kHexLeadingSix);
}

std::array<double, 3> hex_to_rgb01(const std::string& hex_color) {
  if (const auto rgb = parse_hex_rgb(hex_color)) return {(*rgb)[0] / 255.0, (*rgb)[1] / 255.0, (*rgb)[2] / 255.0};
  // Fallback red for a colour that cannot be parsed, close to the 255, 68, 68 that
  // save_stage_silhouette falls back to.
  return {1.0, 0.27, 0.27};
}

// Each call appends twelve corner values and three colour values, so quad q starts at 12 × q in
// corners and at 3 × q in colours. Adding to one array alone would shift the colours of later
// quads.
void QuadSet::add(const std::array<float, 12>& c, const std::array<double, 3>& rgb) {
  corners.insert(corners.end(), c.begin(), c.end());
  for (double v : rgb) colours.push_back(static_cast<float>(std::clamp(v, 0.0, 1.0)));
}

// Greedy merge of neighbouring tops of equal height: a run is grown along j, then widened along i
// while whole rows match. A full 2 × 3 mask at height 5 gives the single rectangle {0, 0, 2, 3, 5}
// instead of six. The end indices are exclusive.
std::vector<TopRect> merge_top_faces(const std::vector<uint8_t>& top_mask, const std::vector<int32_t>& top_zmap,
                                     int nx, int ny) {
  std::vector<TopRect> out;
  std::vector<uint8_t> visited(static_cast<size_t>(nx) * ny, 0);
  auto at = [ny](int i, int j) { return static_cast<size_t>(i) * ny + j; };
  auto free_at = [&](int i, int j, int32_t h) {
    const size_t c = at(i, j);
    return top_mask[c] && !visited[c] && top_zmap[c] == h;
  };
  for (int i = 0; i < nx; ++i) {
    int j = 0;
    while (j < ny) {
      const size_t c = at(i, j);
      if (!top_mask[c] || visited[c]) {
        ++j;
        continue;
      }
      const int32_t h = top_zmap[c];
      // The cell at j has just passed the same test, so the run holds at least one cell and the
      // outer loop moves on.
      int j2 = j;
      while (j2 < ny && free_at(i, j2, h)) ++j2;
      int i2 = i + 1;
      while (i2 < nx) {
        bool run = true;
        // The next row must match over the full run, or the rectangle ends. A row of three cells
        // followed by a row of two gives two rectangles.
        for (int y = j; y < j2 && run; ++y) run = free_at(i2, y, h);
        if (!run) break;
        ++i2;
      }
      // Marking the cells keeps later rows from emitting them again, so no two rectangles overlap.
      for (int a = i; a < i2; ++a)
        for (int b = j; b < j2; ++b) visited[at(a, b)] = 1;
      out.push_back({i, j, i2, j2, h});
      j = j2;
    }
  }
  return out;
}

SolidPolygons build_polygons(const VoxelGrid& s, const AmbientOcclusion& ao, const FaceIntensities& light,
                             const std::array<double, 3>& base) {
  SolidPolygons out;
  const int nx = s.nx, ny = s.ny, nz = s.nz;
  std::vector<uint8_t> top_mask(static_cast<size_t>(nx) * ny, 0);
  std::vector<int32_t> top_zmap(static_cast<size_t>(nx) * ny, 0);
  auto shade = [&](double intensity, double factor) {
    return std::array<double, 3>{base[0] * intensity * factor, base[1] * intensity * factor,
                                 base[2] * intensity * factor};
  };
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j)
      for (int k = 0; k < nz; ++k) {
        // The same index reads the cell and its occlusion, so ao must come from a grid of the same
        // dimensions as s.
        const size_t idx = s.index(i, j, k);
        if (!s.cells[idx]) continue;
        const double a = ao.factor(idx);
        const float x0 = static_cast<float>(i), x1 = x0 + 1, y0 = static_cast<float>(j), y1 = y0 + 1,
                    z0 = static_cast<float>(k), z1 = z0 + 1;
        // The top face of voxel k lies at k + 1. As k rises, a later hit overwrites an earlier
        // one, so each column keeps one height, that of its highest exposed top.
        if (k == nz - 1 || !s.at(i, j, k + 1)) {
          top_mask[static_cast<size_t>(i) * ny + j] = 1;
          top_zmap[static_cast<size_t>(i) * ny + j] = k + 1;
        }
        // The border test comes first, so the neighbour is not read outside the grid; a face on
        // the border counts as exposed. The other directions work alike.
        if (i == nx - 1 || !s.at(i + 1, j, k))
          out.sides.add({x1, y0, z0, x1, y1, z0, x1, y1, z1, x1, y0, z1}, shade(light.right, a));
        if (j == ny - 1 || !s.at(i, j + 1, k))
          out.sides.add({x0, y1, z0, x0, y1, z1, x1, y1, z1, x1, y1, z0}, shade(light.front, a));
        if (j == 0 || !s.at(i, j - 1, k))
          out.sides.add({x0, y0, z0, x1, y0, z0, x1, y0, z1, x0, y0, z1}, shade(light.back, a));
        if (i == 0 || !s.at(i - 1, j, k))
          out.sides.add({x0, y0, z0, x0, y0, z1, x0, y1, z1, x0, y1, z0}, shade(light.left, a));
        // Bottom faces join the sides, so they are drawn without edge lines.
        if (k == 0 || !s.at(i, j, k - 1))
          out.sides.add({x0, y0, z0, x1, y0, z0, x1, y1, z0, x0, y1, z0}, shade(light.bottom, a));
      }

  for (const TopRect& r : merge_top_faces(top_mask, top_zmap, nx, ny)) {
    // Stays 1 when occlusion is off, and ao.map is then not read.
    double factor = 1.0;
    if (ao.enabled) {
      double sum = 0;
      for (int a = r.i0; a < r.i1; ++a)
        for (int b = r.j0; b < r.j1; ++b)
          sum += ao.map[s.index(a, b, top_zmap[static_cast<size_t>(a) * ny + b] - 1)];
      // A merged rectangle has one colour, so the occlusion of the voxels beneath it is averaged;
      // the - 1 above leads from face height back to voxel. A sum of 1.5 over 2 × 3 cells at
      // strength 0.4 gives 1 - 0.4 × 1.5 / 6 = 0.9.
      factor = 1.0 - ao.strength * sum / (static_cast<double>(r.i1 - r.i0) * (r.j1 - r.j0));
    }
    const float z = static_cast<float>(r.height) + kTopLift;
    const float i0 = static_cast<float>(r.i0), i1 = static_cast<float>(r.i1), j0 = static_cast<float>(r.j0),
                j1 = static_cast<float>(r.j1);
    out.tops.add({i0, j0, z, i0, j1, z, i1, j1, z, i1, j0, z}, shade(light.top, factor));
  }
  return out;
}

AxisBox apply_axis_limits(const VoxelGrid& s, const RenderSettings& settings, bool preview_fast) {
  // The start values lie outside the grid on either side, so the first filled cell replaces them
  // all; a maximum still at -1 means that no cell was filled.
  int mins[3] = {s.nx, s.ny, s.nz}, maxs[3] = {-1, -1, -1};
  for (int i = 0; i < s.nx; ++i)
    for (int j = 0; j < s.ny; ++j)
      for (int k = 0; k < s.nz; ++k) {
        if (!s.at(i, j, k)) continue;
        const int p[3] = {i, j, k};
        for (int a = 0; a < 3; ++a) {
          mins[a] = std::min(mins[a], p[a]);
          maxs[a] = std::max(maxs[a], p[a]);
        }
      }
  AxisBox box;
  if (maxs[0] < 0) return box;  // no surface: the caller reports an empty solid
  double extent[3];
  for (int a = 0; a < 3; ++a) {
    box.centre[a] = (mins[a] + maxs[a]) / 2.0;
    // Both ends are filled voxels, hence the + 1: indices 2 to 5 are four voxels.
    extent[a] = maxs[a] - mins[a] + 1.0;
  }
  const double filled_max_dim = std::max({extent[0], extent[1], extent[2]});
  const double margin_ratio = preview_fast ? 0.02 : 0.04;
  // The larger of the two extents serves both axes, so x and y keep the same scale. An extent of
  // 200 gives 200 × 0.54 = 108 at text_scale 1 and 54 at 2: a smaller range makes the text larger.
  // text_scale must not be 0.
  const double half_xy = std::max(extent[0], extent[1]) * (0.5 + margin_ratio) / settings.text_scale;
  const long long depth = settings.extrude_depth;
  // The deeper the extrusion, the smaller the z range relative to x and y; 0.5 remains for depths
  // above 300.
  double z_range_factor = 0.5;
  if (depth <= 50) {
    z_range_factor = 1.0;
  } else if (depth <= 150) {
    z_range_factor = 0.8;
  } else if (depth <= 300) {
    z_range_factor = 0.6;
  }
  // The second term is a floor: with half_xy 108, a factor of 0.5 and a largest extent of 200, 54
  // is raised to 80.
  const double half_z = std::max(half_xy * z_range_factor, filled_max_dim * 0.4);
  box.half = {half_xy, half_xy, half_z};
  // The z aspect follows the ratio of the half ranges, 80 / 108 = 0.74 in that case, and
  // height_boost then stretches it.
  box.aspect = {1.0, 1.0, half_z / half_xy * settings.height_boost};
  return box;
}

}  // namespace kelvora::text_3d
