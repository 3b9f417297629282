/*
 * Pulls a dragged layer's proposed position onto nearby edges and centres. Each axis is handled
 * alone: possible targets are gathered from the content area and the other layers, those out of
 * reach are dropped, and the nearest one sets the coordinate and adds a guide line. An axis with
 * no candidate keeps its rounded proposal.
 */
#include "tools/collage/core/snapping.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/numeric.hpp"

namespace kelvora::collage {

namespace {
int whole(double v) { return int(numeric::round_half_even_int(v)); }
}  // namespace

std::vector<SnapCandidate> snap_candidates(const SnapRequest& r, bool x_axis) {
  const int t = std::max(1, r.threshold);
  const int proposed = whole(x_axis ? r.x : r.y);
  const int size = x_axis ? r.width : r.height;
  const int start = x_axis ? r.area.x : r.area.y;
  const int extent = x_axis ? r.area.width : r.area.height;
  const int end = start + extent;
  const int centre = start + int(numeric::floor_div(extent, 2));
  const int half = int(numeric::floor_div(size, 2));
  std::vector<SnapCandidate> out;
  auto offer = [&](double target, double line, const char* colour, std::string key, int priority) {
    // The distance is rounded before the test, so with a threshold of 6 a target 6.4 pixels away
    // still counts.
    const int dist = whole(std::abs(proposed - target));
    if (dist <= t) out.push_back({target, line, colour, std::move(key), dist, priority});
  };
  const char* near_side = x_axis ? "left" : "top";
  const char* far_side = x_axis ? "right" : "bottom";
  offer(start, start, "#FF6B6B", std::string("content_") + near_side, 1);
  offer(end - size, end, "#FF6B6B", std::string("content_") + far_side, 1);
  // The target is the layer's near edge, the line its centre: an area from 10 with extent 101 has
  // its centre at 60, and a layer of size 31 goes to 60 - 15 = 45.
  offer(centre - half, centre, "#4ECDC4", x_axis ? "content_center_x" : "content_center_y", 2);
  for (const SnapNeighbour& n : r.others) {
    const double o = x_axis ? n.x : n.y;
    const int os = x_axis ? n.width : n.height;
    if (os <= 0) continue;
    const double other_half = double(numeric::floor_div(os, 2));
    offer(o, o, "#FFD93D", n.id + ":" + near_side, 3);
    offer(o + os - size, o + os, "#FFD93D", n.id + ":" + far_side, 3);
    offer(o + other_half - half, o + other_half, "#A8E6CF", n.id + (x_axis ? ":center_x" : ":center_y"), 4);
    offer(o + os, o + os, "#FF9FF3", n.id + (x_axis ? ":attach_right" : ":attach_bottom"), 5);
  }
  return out;
}

SnapResult snap_position(const SnapRequest& r) {
  SnapResult result{whole(r.x), whole(r.y), {}};
  for (bool x_axis : {true, false}) {
    const auto candidates = snap_candidates(r, x_axis);
    std::optional<SnapCandidate> best;
    // The smallest distance wins, then the lower priority number, so a content edge (1) beats a
    // neighbour's edge (3) equally far away. On a full tie the earlier candidate stays, which
    // makes the order of the layers matter.
    for (const SnapCandidate& c : candidates)
      if (!best || c.dist < best->dist || (c.dist == best->dist && c.priority < best->priority)) best = c;
    if (!best) continue;
    (x_axis ? result.x : result.y) = whole(best->target);
    result.lines.push_back({x_axis, best->line, best->color});
  }
  return result;
}

}  // namespace kelvora::collage
