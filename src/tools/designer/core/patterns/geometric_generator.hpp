#pragma once
// Line lattices: chevrons, herringbone, diamonds, cross-hatching, and the
// grids (plain, ring lattice, warped, rotating, fisheye, perspective).
#include "tools/designer/core/patterns/advanced_generator.hpp"

namespace kelvora::designer {

KELVORA_DECLARE_GENERATOR(ChevronPatternGenerator)
KELVORA_DECLARE_GENERATOR(HerringbonePatternGenerator)
KELVORA_DECLARE_GENERATOR(CrosshatchPatternGenerator)
KELVORA_DECLARE_GENERATOR(GridPatternGenerator)
KELVORA_DECLARE_GENERATOR(HexagonPatternGenerator)
KELVORA_DECLARE_GENERATOR(WarpedGridPatternGenerator)
KELVORA_DECLARE_GENERATOR(RotatingGridPatternGenerator)
KELVORA_DECLARE_GENERATOR(FisheyeGridPatternGenerator)
KELVORA_DECLARE_GENERATOR(PerspectiveGridPatternGenerator)

class DiamondPatternGenerator final : public PatternGenerator {
 public:
  using PatternGenerator::PatternGenerator;
  Config get_default_config() const override;
  // Sets every pixel with |x - cx| + |y - cy| <= size inside the mask.
  static void draw_diamond_ultra_fast(cv::Mat& pattern, long long cx, long long cy, long long size);

 protected:
  imaging::Image draw(int width, int height) override;
};

}  // namespace kelvora::designer
