#pragma once
// Irregular textures drawn with the thread's array random source: fabric,
// scan lines, pixel blocks, barcode, glitch bands, random dots, dither.
#include "tools/designer/core/patterns/advanced_generator.hpp"

namespace kelvora::designer {

KELVORA_DECLARE_GENERATOR(FabricPatternGenerator)
KELVORA_DECLARE_GENERATOR(ScanlinePatternGenerator)
KELVORA_DECLARE_GENERATOR(PixelatedPatternGenerator)
KELVORA_DECLARE_GENERATOR(BarcodePatternGenerator)
KELVORA_DECLARE_GENERATOR(GlitchPatternGenerator)
KELVORA_DECLARE_GENERATOR(RandomDotsPatternGenerator)
KELVORA_DECLARE_GENERATOR(DitherPatternGenerator)

}  // namespace kelvora::designer
