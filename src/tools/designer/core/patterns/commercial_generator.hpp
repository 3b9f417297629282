#pragma once
// Security and commercial textures: guilloche, engraving, micro text, ticket
// grounds, halftone grain, contour lines, woven mesh, circuit traces, fine
// plaid, rosettes and graded dots. No random draws.
#include "tools/designer/core/patterns/advanced_generator.hpp"

#include <array>
#include <string>

namespace kelvora::designer {

KELVORA_DECLARE_GENERATOR(SecurityGuillochePatternGenerator)
KELVORA_DECLARE_GENERATOR(BanknoteEngravingPatternGenerator)
KELVORA_DECLARE_GENERATOR(MicroTextPatternGenerator)
KELVORA_DECLARE_GENERATOR(TicketSecurityPatternGenerator)
KELVORA_DECLARE_GENERATOR(PosterHalftonePatternGenerator)
KELVORA_DECLARE_GENERATOR(ContourLinePatternGenerator)
KELVORA_DECLARE_GENERATOR(WovenMeshPatternGenerator)
KELVORA_DECLARE_GENERATOR(CircuitTracePatternGenerator)
KELVORA_DECLARE_GENERATOR(FinePlaidPatternGenerator)
KELVORA_DECLARE_GENERATOR(RosetteMeshPatternGenerator)
KELVORA_DECLARE_GENERATOR(GradientDotPatternGenerator)

// The three slider values, each clamped to [0, 100].
std::array<double, 3> commercial_clamp_params(double density, double intensity, double size);

// The text the micro-text texture repeats.
inline constexpr const char* kMicroText = "COPYRIGHT ";
// The micro-text font: the system font that draws kMicroText, "Arial" first
// (Liberation Sans on Linux), else the font shipped with the program; empty
// when neither exists.
std::string micro_text_font_path();

}  // namespace kelvora::designer
