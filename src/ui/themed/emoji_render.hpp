#pragma once
// Emoji drawn without Tk's help, and the question of when Tk may draw one.
//
// Tk draws text through Xft and, for a character its font lacks, takes the
// first font of fontconfig's sorted list for that font which has it. Handed a
// colour bitmap font that way, Xft fails (older versions abort the process),
// so Tk may only see emoji for which that walk ends on an outline font.
// Everything else is drawn here: the colour emoji font (fonts-noto-color-emoji)
// through FreeType, its colour bitmap scaled with the image core's resampler.
//
// Both answers are cached for the life of the process. The FreeType face is
// held under a lock; in practice only the UI thread asks.
#include <memory>
#include <string>
#include <string_view>

#include "imaging/image.hpp"

namespace kelvora::ui::themed::emoji {

// Whether Tk, drawing `cp` in `family` (bold or not), ends its fallback walk
// on an outline glyph of a font that is not a colour font.
bool tk_reaches_outline_glyph(const std::string& family, bool bold, char32_t cp);

// The colour picture of one emoji cluster (UTF-8) at `px` pixels per em, as
// RGBA (transparent around the emoji); nullptr when no colour font has it.
imaging::ImagePtr colour_picture(std::string_view cluster, int px);

// The colour font file in use ("" when none is installed).
std::string colour_font_file();

}  // namespace kelvora::ui::themed::emoji
