/*
 * Declares eight generators of the same form, which differ only in their default settings and in
 * how they draw, so one macro stamps out all the classes.
 */
#pragma once
// Structured textures: maze, checkerboard, rings, café wall, dots, swirl,
// flow wave and Lissajous weave.
#include "tools/designer/core/patterns/base_generator.hpp"

namespace kelvora::designer {

// The closing semicolon is part of the macro, so its uses take none. A new generator needs one
// more use below and definitions of both overrides; constructors are inherited from the base.
#define KELVORA_DECLARE_GENERATOR(Name)                 \
  class Name final : public PatternGenerator {          \
   public:                                              \
    using PatternGenerator::PatternGenerator;           \
    Config get_default_config() const override;         \
                                                        \
   protected:                                           \
    imaging::Image draw(int width, int height) override; \
  };

KELVORA_DECLARE_GENERATOR(MazePatternGenerator)
KELVORA_DECLARE_GENERATOR(CheckerboardPatternGenerator)
KELVORA_DECLARE_GENERATOR(ConcentricPatternGenerator)
KELVORA_DECLARE_GENERATOR(CafeWallIllusionPatternGenerator)
KELVORA_DECLARE_GENERATOR(DotArrayPatternGenerator)
KELVORA_DECLARE_GENERATOR(SwirlDistortionPatternGenerator)
KELVORA_DECLARE_GENERATOR(FlowWavePatternGenerator)
KELVORA_DECLARE_GENERATOR(LissajousPatternGenerator)

}  // namespace kelvora::designer
