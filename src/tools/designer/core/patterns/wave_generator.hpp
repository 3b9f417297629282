#pragma once
// Analytic waves: triangle and sawtooth stripes, shear wave, double spiral,
// five-direction interference and angled dot screens. No random draws.
#include "tools/designer/core/patterns/advanced_generator.hpp"

namespace kelvora::designer {

KELVORA_DECLARE_GENERATOR(TriangleWavePatternGenerator)
KELVORA_DECLARE_GENERATOR(SawtoothWavePatternGenerator)
KELVORA_DECLARE_GENERATOR(ShearWavePatternGenerator)
KELVORA_DECLARE_GENERATOR(DoubleSpiralPatternGenerator)
KELVORA_DECLARE_GENERATOR(PentadInterferencePatternGenerator)
KELVORA_DECLARE_GENERATOR(HalftoneAnglePatternGenerator)

}  // namespace kelvora::designer
