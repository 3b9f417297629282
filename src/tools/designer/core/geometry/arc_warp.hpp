#pragma once
// The arc grid warp: a regular grid over the layer is carried onto the photo
// by blending the four corners, the nodes near each bent edge are pushed along
// the edge's normal, and the layer is redrawn cell by cell. Used when edges
// are bent or the bulge is on.
#include "tools/designer/core/geometry/quad_fill.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace kelvora::designer::geometry {

// Grid resolutions: settled preview and export, while a handle is held or in
// the fast-preview window, and the editor's quick arc-drag preview.
inline constexpr int kGridFull = 96;
inline constexpr int kGridDrag = 20;
inline constexpr int kGridQuick = 10;

struct GridQuality {
  std::optional<int> resolution;  // asked for explicitly (the quick arc-drag preview asks for 10)
  bool dragging = false;          // a corner or an edge handle is held
  bool fast_preview = false;      // the render falls inside the fast-preview window
};

// N = the asked resolution, else 20 while dragging or fast, else 96; then at
// most the layer's width and height (so every source cell spans at least one
// whole pixel and a narrow layer is not cut into transparent stripes), and at
// least 2. A clean export passes neither dragging nor fast.
int choose_grid_resolution(const GridQuality& quality, int layer_width, int layer_height);

struct SourceGridKey {
  int width = 0, height = 0, resolution = 0;
  bool operator==(const SourceGridKey&) const = default;
};
struct CornerGridKey {
  int width = 0, height = 0, resolution = 0;
  raster::geometry::Quad corners{};
  bool operator==(const CornerGridKey&) const = default;
};

// An insertion-ordered map with a capacity: storing a key (new or present)
// makes it the newest entry, then the oldest are dropped while over capacity;
// reading leaves ages alone. Entries are immutable and shared, so a reader
// keeps what it found even when another thread replaces or drops it.
template <class Key>
class GridCache {
 public:
  explicit GridCache(size_t capacity) : capacity_(capacity) {}
  std::shared_ptr<const Grid> find(const Key& key) const {
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : entries_)
      if (k == key) return v;
    return nullptr;
  }
  void store(const Key& key, std::shared_ptr<const Grid> grid) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
    entries_.emplace_back(key, std::move(grid));
    while (entries_.size() > capacity_) entries_.erase(entries_.begin());
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  bool contains(const Key& key) const { return find(key) != nullptr; }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<std::pair<Key, std::shared_ptr<const Grid>>> entries_;  // oldest first
};

// The designer keeps one of these for its lifetime; renders on any thread share it.
struct GridCaches {
  GridCache<SourceGridKey> source{8};  // source grids by rectangle size and resolution
  GridCache<CornerGridKey> corner{6};  // corner blends (before arc offsets) by size, resolution and corners
};

// N x N grid over a layer of layer_width x layer_height: x from 0 to
// max(1, width - 1) along every row, y from 0 to max(1, height - 1) down every column.
Grid build_source_grid(int layer_width, int layer_height, int resolution);
// Bilinear blend of the corners at u = x / w, v = y / h (0 when w or h is not positive).
Grid apply_perspective_to_grid(const Grid& src, double pattern_width, double pattern_height, const raster::geometry::Quad& corners);
// Pushes the nodes in a band along each edge bent by more than 0.01 along the
// edge's normal: -s x 4t(1-t) x 0.18 x L x (1 - d / D); edges in the order
// top, right, bottom, left.
void apply_arc_distortion_to_grid(Grid& dst, const raster::geometry::Quad& corners, const std::array<double, raster::geometry::kEdgeCount>& strengths);
// Corner blend followed by the arc offsets.
Grid calculate_arc_perspective_mapping(const Grid& src, double pattern_width, double pattern_height,
                                       const raster::geometry::Quad& corners, const std::array<double, raster::geometry::kEdgeCount>& strengths);

// The grid step: a photo-sized RGBA layer (800 x 600 without a photo) holding
// the layer drawn through the grid, or nothing on failure. `caches` may be null.
std::optional<imaging::Image> apply_arc_grid_transform(const imaging::Image& layer, int pattern_width,
                                                       int pattern_height, const raster::geometry::WarpGeometry& geometry,
                                                       raster::geometry::Size photo_size, const GridQuality& quality,
                                                       GridCaches* caches);

struct ArcWarpParams {
  raster::geometry::WarpGeometry geometry;
  raster::geometry::BlendSettings blend;
  raster::geometry::BulgeSettings bulge;
  raster::geometry::LayerFilter edge_fade;
  GridQuality quality;
  std::shared_ptr<GridCaches> caches;  // may be null (no caching)
};

// The whole arc warp: fade, bulge pre-warp, grid step, curved-outline mask,
// blend. Falls back to the straight paste without corners or rectangle, and to
// the plain perspective warp (given the unfaded layer, which it fades once)
// without edge handles or on any failure.
imaging::Image apply_arc_perspective_transform(const imaging::Image& base, const imaging::Image& layer,
                                               const ArcWarpParams& params);

}  // namespace kelvora::designer::geometry
