/*
 * Declares one generator type per macro line; each gets its get_default_config and draw in
 * moire_generator.cpp, where draw fills a grey mask and hands it to create_pattern_image.
 */
#pragma once
// Moiré and interference: two nearly equal gratings superposed.
#include "tools/designer/core/patterns/advanced_generator.hpp"

namespace kelvora::designer {

KELVORA_DECLARE_GENERATOR(MoireSquarePatternGenerator)
KELVORA_DECLARE_GENERATOR(MoireCirclePatternGenerator)
KELVORA_DECLARE_GENERATOR(MoireHexagonPatternGenerator)
KELVORA_DECLARE_GENERATOR(MoireDiagonalPatternGenerator)
KELVORA_DECLARE_GENERATOR(MoireCrossPatternGenerator)
KELVORA_DECLARE_GENERATOR(MoireStripePatternGenerator)
KELVORA_DECLARE_GENERATOR(InterferenceRingPatternGenerator)

}  // namespace kelvora::designer
