#pragma once
// The designer's own stripe generators: the diagonal stripes (its only
// generator), and the fallbacks for vertical and zigzag stripes with the
// outlined zigzag, which the designer uses when no registry class answers.
#include "tools/designer/core/patterns/pattern_engine.hpp"

namespace kelvora::designer {

// 45-degree stripes with grey levels; the low-intensity noise is drawn from
// the thread's array source as the dispatcher seeded it.
cv::Mat diagonal_stripe_mask(int width, int height, double density, double intensity, double size);
imaging::Image generate_diagonal_stripe_pattern(PatternEngine& engine, int width, int height);
imaging::Image generate_stripe_pattern(PatternEngine& engine, int width, int height);
imaging::Image generate_zigzag_stripe_pattern(PatternEngine& engine, int width, int height);
// A finished RGBA image: pattern-coloured core, outline on both sides.
imaging::Image generate_zigzag_outlined_stripe_pattern(PatternEngine& engine, int width, int height);

// Geometry of the outlined zigzag for a width and gap (for tests and tools).
struct OutlinedZigzagGeometry {
  double outline, unit, min_blank, excess, blank, cycle;
  long long period;
};
OutlinedZigzagGeometry outlined_zigzag_geometry(double density, double width, double gap);


}  // namespace kelvora::designer
