#pragma once
// Magnetic alignment of a dragged layer as a pure function: the candidate
// edges (the content area's sides and centre, and each other visible layer's
// edges, centre and the place just after it), the one chosen per axis and the
// guide lines to draw. No candidate puts the dragged layer before (left of or
// above) another layer.
#include <string>
#include <vector>

#include "tools/collage/core/canvas_geometry.hpp"

namespace kelvora::collage {

// Another visible layer as snapping sees it: its position and drawn size.
struct SnapNeighbour {
  std::string id;
  double x = 0, y = 0;
  int width = 0, height = 0;
};

struct SnapCandidate {
  double target = 0;  // the dragged layer's new left (top) edge
  double line = 0;    // where the guide line goes
  std::string color;
  std::string key;
  int dist = 0;
  int priority = 0;
};

struct SnapLine {
  bool vertical = true;  // vertical: x = position from 0 to the canvas height
  double position = 0;
  std::string color;
  bool operator==(const SnapLine&) const = default;
};

struct SnapRequest {
  double x = 0, y = 0;          // the proposed position
  int width = 0, height = 0;    // the dragged layer's drawn size
  ContentArea area;             // with the margin only when there is a background
  std::vector<SnapNeighbour> others;  // in the order of the collage's layers
  int threshold = 6;
};

struct SnapResult {
  int x = 0, y = 0;
  std::vector<SnapLine> lines;
};

// The candidates of one axis, in table order (x: vertical = true).
std::vector<SnapCandidate> snap_candidates(const SnapRequest& request, bool x_axis);
SnapResult snap_position(const SnapRequest& request);

}  // namespace kelvora::collage
