#pragma once
// Colour text: "#RRGGBB" and its relatives read into red, green and blue, and
// written back. The one place that turns the hex digits of a colour into
// numbers; callers differ only in the rules they read by (which forms they
// take) and in what a bad value falls back to. Pure and reentrant.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

// Red, green, blue.
using Rgb8 = std::array<std::uint8_t, 3>;

// How the "#" before the digits is taken.
enum class HexHash {
  Required,  // exactly one
  Optional,  // one or none
  Any,       // any number, none included ("##abc")
};

// Which letters count as digits: a-f and A-F, or one case only.
enum class HexCase { Any, Lower, Upper };

struct HexColourRules {
  HexHash hash = HexHash::Required;
  // "#RGB" read as "#RRGGBB" (each digit twice).
  bool short_form = true;
  HexCase letters = HexCase::Any;
  // ASCII blanks (space, \t, \n, \v, \f, \r) before and after are dropped.
  bool blanks_around = false;
  // Anything after the first six digits is ignored (the six-digit form only:
  // three digits are a colour only with nothing after them).
  bool trailing = false;
};

// The rule sets in use. Every one takes either letter case.
//
// "#RRGGBB" and nothing else: the shell's button shades, the placeholder
// pictures' colours.
inline constexpr HexColourRules kHexExact{.hash = HexHash::Required, .short_form = false};
// "#RRGGBB" or "#RGB", nothing around: Tk's own colour words (ui/tk photos).
inline constexpr HexColourRules kHexTk{.hash = HexHash::Required};
// "#RRGGBB" or "#RGB", blanks around: the text fragment tool's settings.
inline constexpr HexColourRules kHexTrimmed{.hash = HexHash::Required, .blanks_around = true};
// "RRGGBB" or "RGB" after one "#" or none, blanks around: the tools' colour
// controls.
inline constexpr HexColourRules kHexHashOptional{.hash = HexHash::Optional, .blanks_around = true};
// "RRGGBB" or "RGB" after any number of "#", blanks around: the raster
// engine's pattern colours.
inline constexpr HexColourRules kHexLoose{.hash = HexHash::Any, .blanks_around = true};
// The first six digits after any number of "#", whatever follows them: the
// 3D text colour.
inline constexpr HexColourRules kHexLeadingSix{.hash = HexHash::Any, .short_form = false, .trailing = true};

// The colour `text` spells under `rules`; nothing when it spells none.
std::optional<Rgb8> parse_hex_colour(std::string_view text, const HexColourRules& rules);
// The same, with `fallback` for text that spells no colour.
Rgb8 parse_hex_colour_or(std::string_view text, const HexColourRules& rules, const Rgb8& fallback);

// "#rrggbb" (HexCase::Any writes lower case too) or "#RRGGBB".
std::string format_hex_colour(const Rgb8& rgb, HexCase letters = HexCase::Lower);

}  // namespace kelvora
