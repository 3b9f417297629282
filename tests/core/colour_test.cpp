// One table for every reader of colour text: each row is a caller (the rules
// it reads by and what a bad value falls back to), an input and what the
// caller gets. The expected values are what the callers' own parsers
// answered before they all came to read through core/colour (recorded from
// those parsers), except where a row says "old:": the placeholder pictures
// read "#RRGGBB" with sscanf("%02x"), which took signs, "0x", blanks and
// short runs of digits; they now take "#RRGGBB" only, as they always said.
#include "core/colour.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kelvora {
namespace {

using namespace std::string_view_literals;

// One reader of colour text as the table sees it. The rules go to the parser, the fallback decides
// which of the two parse functions the loop calls, and the name is only printed when a row fails.
struct Caller {
  const char* name;
  HexColourRules rules;
  std::optional<Rgb8> fallback;  // what a bad value gives; none: the caller is told "no colour"
};

// raster::hex_to_rgb and the reading of raster::normalize_hex_color.
const Caller kRaster{"raster::hex_to_rgb", kHexLoose, std::nullopt};
// tools::hex_to_rgb (control helpers).
const Caller kControls{"tools::hex_to_rgb", kHexHashOptional, std::nullopt};
// text_3d::parse_hex_rgb (hex_to_rgb01 falls back to its own red on "no colour").
const Caller kText3d{"text_3d::parse_hex_rgb", kHexLeadingSix, std::nullopt};
// text_fragment::parse_color with its default fallback.
constexpr Rgb8 kOrange{255, 107, 53};
// These rules need the # but allow blanks, tabs and line feeds around the colour, and the
// three-digit form. A no-break space is not such a blank: its two bytes make the text a bad value,
// and the row expects orange.
const Caller kTextFragment{"text_fragment::parse_color", kHexTrimmed, kOrange};
// shell::scale_color (which returns a text it cannot read unchanged).
const Caller kShell{"shell::scale_color", kHexExact, std::nullopt};
// ui::tk::parse_hex_colour (a failed Result on "no colour").
const Caller kTk{"ui::tk::parse_hex_colour", kHexTk, std::nullopt};
// tools::rgb_of (placeholder pictures), black for a bad value.
constexpr Rgb8 kBlack{0, 0, 0};
// Reads by the same rules as kShell, so both accept the same texts and differ only in what a bad
// one gives: black here, no colour there. A black result alone does not tell a refused text from a
// real #000000; the kShell rows with the same texts show the refusal itself.
const Caller kPlaceholder{"tools::rgb_of", kHexExact, kBlack};

// Gives the empty result a name that reads well in the rows. It converts to an empty Row::want, so
// such a row passes only if the parser gives no colour.
constexpr std::nullopt_t kRefused = std::nullopt;

// One check: a caller, a text and the result that caller must see.
struct Row {
  // A reference, so a caller has to outlive its rows; the constants above live until the program
  // ends.
  const Caller& who;
  // A view carries its own length, so a row written with the sv suffix can hold NUL bytes. Built
  // from a plain literal, the view would end at the first NUL, and the row would test #1234
  // instead.
  std::string_view text;
  // For a caller with a fallback, a bad text is expected to give the fallback colour, not
  // kRefused.
  std::optional<Rgb8> want;
};

// Makes a text readable in a failure message. Printable ASCII stays as it is and other bytes
// become \x with two hex digits, so a tab shows as \x09 and a no-break space as \xc2\xa0. The
// quotes make blanks at either end visible.
std::string shown(std::string_view s) {
  std::string out = "\"";
  // The byte has to be unsigned: where char is signed, C2 would be a negative number and %02x
  // would print it as ffffffc2.
  for (unsigned char c : s) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      // An escape takes four characters and the closing NUL, so eight bytes are enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

TEST(Colour, EveryCallerReadsAsBefore) {
  // The callers all go through the same list of texts, so their blocks can be compared row by row.
  // In the long form a1 is 10 * 16 + 1 = 161; in the short form each digit counts twice, so a is
  // aa = 170. kShell and kPlaceholder have seven more texts, each seven bytes long like #RRGGBB,
  // so that a check of the length alone would not refuse them.
  const Row rows[] = {
      // raster::hex_to_rgb (and normalize_hex_color's reading)
      {kRaster, "#a1b2c3", Rgb8{161, 178, 195}},
      {kRaster, "#A1B2C3", Rgb8{161, 178, 195}},
      {kRaster, "#AbCdEf", Rgb8{171, 205, 239}},
      {kRaster, "a1b2c3", Rgb8{161, 178, 195}},
      {kRaster, "#abc", Rgb8{170, 187, 204}},
      {kRaster, "abc", Rgb8{170, 187, 204}},
      {kRaster, "##abc", Rgb8{170, 187, 204}},
      {kRaster, "##a1b2c3", Rgb8{161, 178, 195}},
      {kRaster, " #a1b2c3 ", Rgb8{161, 178, 195}},
      {kRaster, "\t#abc\n", Rgb8{170, 187, 204}},
      {kRaster, "#a1b2c3\n", Rgb8{161, 178, 195}},
      {kRaster, "#a1b2c3d", kRefused},
      {kRaster, "#a1b2c3zz", kRefused},
      {kRaster, "#a1b2c", kRefused},
      {kRaster, "#abcd", kRefused},
      {kRaster, "#12345G", kRefused},
      {kRaster, "#gggggg", kRefused},
      {kRaster, "# a1b2c3", kRefused},
      {kRaster, "", kRefused},
      {kRaster, "#", kRefused},
      {kRaster, " ", kRefused},
      {kRaster, "transparent", kRefused},
      {kRaster, " TRANSPARENT ", kRefused},
      {kRaster, "\xc2\xa0#a1b2c3", kRefused},
      {kRaster, "#a1b2c3\xc2\xa0", kRefused},
      // tools::hex_to_rgb (control helpers)
      {kControls, "#a1b2c3", Rgb8{161, 178, 195}},
      {kControls, "#A1B2C3", Rgb8{161, 178, 195}},
      {kControls, "#AbCdEf", Rgb8{171, 205, 239}},
      {kControls, "a1b2c3", Rgb8{161, 178, 195}},
      {kControls, "#abc", Rgb8{170, 187, 204}},
      {kControls, "abc", Rgb8{170, 187, 204}},
      {kControls, "##abc", kRefused},
      {kControls, "##a1b2c3", kRefused},
      {kControls, " #a1b2c3 ", Rgb8{161, 178, 195}},
      {kControls, "\t#abc\n", Rgb8{170, 187, 204}},
      {kControls, "#a1b2c3\n", Rgb8{161, 178, 195}},
      {kControls, "#a1b2c3d", kRefused},
      {kControls, "#a1b2c3zz", kRefused},
      {kControls, "#a1b2c", kRefused},
      {kControls, "#abcd", kRefused},
      {kControls, "#12345G", kRefused},
      {kControls, "#gggggg", kRefused},
      {kControls, "# a1b2c3", kRefused},
      {kControls, "", kRefused},
      {kControls, "#", kRefused},
      {kControls, " ", kRefused},
      {kControls, "transparent", kRefused},
      {kControls, " TRANSPARENT ", kRefused},
      {kControls, "\xc2\xa0#a1b2c3", kRefused},
      {kControls, "#a1b2c3\xc2\xa0", kRefused},
      // text_3d::parse_hex_rgb
      {kText3d, "#a1b2c3", Rgb8{161, 178, 195}},
      {kText3d, "#A1B2C3", Rgb8{161, 178, 195}},
      {kText3d, "#AbCdEf", Rgb8{171, 205, 239}},
      {kText3d, "a1b2c3", Rgb8{161, 178, 195}},
      {kText3d, "#abc", kRefused},
      {kText3d, "abc", kRefused},
      {kText3d, "##abc", kRefused},
      {kText3d, "##a1b2c3", Rgb8{161, 178, 195}},
      {kText3d, " #a1b2c3 ", kRefused},
      {kText3d, "\t#abc\n", kRefused},
      {kText3d, "#a1b2c3\n", Rgb8{161, 178, 195}},
      {kText3d, "#a1b2c3d", Rgb8{161, 178, 195}},
      {kText3d, "#a1b2c3zz", Rgb8{161, 178, 195}},
      {kText3d, "#a1b2c", kRefused},
      {kText3d, "#abcd", kRefused},
      {kText3d, "#12345G", kRefused},
      {kText3d, "#gggggg", kRefused},
      {kText3d, "# a1b2c3", kRefused},
      {kText3d, "", kRefused},
      {kText3d, "#", kRefused},
      {kText3d, " ", kRefused},
      {kText3d, "transparent", kRefused},
      {kText3d, " TRANSPARENT ", kRefused},
      {kText3d, "\xc2\xa0#a1b2c3", kRefused},
      {kText3d, "#a1b2c3\xc2\xa0", Rgb8{161, 178, 195}},
      // text_fragment::parse_color, default fallback
      {kTextFragment, "#a1b2c3", Rgb8{161, 178, 195}},
      {kTextFragment, "#A1B2C3", Rgb8{161, 178, 195}},
      {kTextFragment, "#AbCdEf", Rgb8{171, 205, 239}},
      {kTextFragment, "a1b2c3", kOrange},
      {kTextFragment, "#abc", Rgb8{170, 187, 204}},
      {kTextFragment, "abc", kOrange},
      {kTextFragment, "##abc", kOrange},
      {kTextFragment, "##a1b2c3", kOrange},
      {kTextFragment, " #a1b2c3 ", Rgb8{161, 178, 195}},
      {kTextFragment, "\t#abc\n", Rgb8{170, 187, 204}},
      {kTextFragment, "#a1b2c3\n", Rgb8{161, 178, 195}},
      {kTextFragment, "#a1b2c3d", kOrange},
      {kTextFragment, "#a1b2c3zz", kOrange},
      {kTextFragment, "#a1b2c", kOrange},
      {kTextFragment, "#abcd", kOrange},
      {kTextFragment, "#12345G", kOrange},
      {kTextFragment, "#gggggg", kOrange},
      {kTextFragment, "# a1b2c3", kOrange},
      {kTextFragment, "", kOrange},
      {kTextFragment, "#", kOrange},
      {kTextFragment, " ", kOrange},
      {kTextFragment, "transparent", kOrange},
      {kTextFragment, " TRANSPARENT ", kOrange},
      {kTextFragment, "\xc2\xa0#a1b2c3", kOrange},
      {kTextFragment, "#a1b2c3\xc2\xa0", kOrange},
      // shell::scale_color's reading (else the text unchanged)
      {kShell, "#a1b2c3", Rgb8{161, 178, 195}},
      {kShell, "#A1B2C3", Rgb8{161, 178, 195}},
      {kShell, "#AbCdEf", Rgb8{171, 205, 239}},
      {kShell, "a1b2c3", kRefused},
      {kShell, "#abc", kRefused},
      {kShell, "abc", kRefused},
      {kShell, "##abc", kRefused},
      {kShell, "##a1b2c3", kRefused},
      {kShell, " #a1b2c3 ", kRefused},
      {kShell, "\t#abc\n", kRefused},
      {kShell, "#a1b2c3\n", kRefused},
      {kShell, "#a1b2c3d", kRefused},
      {kShell, "#a1b2c3zz", kRefused},
      {kShell, "#a1b2c", kRefused},
      {kShell, "#abcd", kRefused},
      {kShell, "#12345G", kRefused},
      {kShell, "#gggggg", kRefused},
      {kShell, "# a1b2c3", kRefused},
      {kShell, "", kRefused},
      {kShell, "#", kRefused},
      {kShell, " ", kRefused},
      {kShell, "transparent", kRefused},
      {kShell, " TRANSPARENT ", kRefused},
      {kShell, "\xc2\xa0#a1b2c3", kRefused},
      {kShell, "#a1b2c3\xc2\xa0", kRefused},
      {kShell, "#12zzzz", kRefused},
      {kShell, "#+1+2+3", kRefused},
      {kShell, "#-1-1-1", kRefused},
      {kShell, "# 12345", kRefused},
      {kShell, "#1 2 3 ", kRefused},
      {kShell, "#0x1234", kRefused},
      {kShell, "#1234\0\0"sv, kRefused},
      // ui::tk::parse_hex_colour
      {kTk, "#a1b2c3", Rgb8{161, 178, 195}},
      {kTk, "#A1B2C3", Rgb8{161, 178, 195}},
      {kTk, "#AbCdEf", Rgb8{171, 205, 239}},
      {kTk, "a1b2c3", kRefused},
      {kTk, "#abc", Rgb8{170, 187, 204}},
      {kTk, "abc", kRefused},
      {kTk, "##abc", kRefused},
      {kTk, "##a1b2c3", kRefused},
      {kTk, " #a1b2c3 ", kRefused},
      {kTk, "\t#abc\n", kRefused},
      {kTk, "#a1b2c3\n", kRefused},
      {kTk, "#a1b2c3d", kRefused},
      {kTk, "#a1b2c3zz", kRefused},
      {kTk, "#a1b2c", kRefused},
      {kTk, "#abcd", kRefused},
      {kTk, "#12345G", kRefused},
      {kTk, "#gggggg", kRefused},
      {kTk, "# a1b2c3", kRefused},
      {kTk, "", kRefused},
      {kTk, "#", kRefused},
      {kTk, " ", kRefused},
      {kTk, "transparent", kRefused},
      {kTk, " TRANSPARENT ", kRefused},
      {kTk, "\xc2\xa0#a1b2c3", kRefused},
      {kTk, "#a1b2c3\xc2\xa0", kRefused},
      // tools::rgb_of (placeholder pictures), black fallback
      {kPlaceholder, "#a1b2c3", Rgb8{161, 178, 195}},
      {kPlaceholder, "#A1B2C3", Rgb8{161, 178, 195}},
      {kPlaceholder, "#AbCdEf", Rgb8{171, 205, 239}},
      {kPlaceholder, "a1b2c3", kBlack},
      {kPlaceholder, "#abc", kBlack},
      {kPlaceholder, "abc", kBlack},
      {kPlaceholder, "##abc", kBlack},
      {kPlaceholder, "##a1b2c3", kBlack},
      {kPlaceholder, " #a1b2c3 ", kBlack},
      {kPlaceholder, "\t#abc\n", kBlack},
      {kPlaceholder, "#a1b2c3\n", kBlack},
      {kPlaceholder, "#a1b2c3d", kBlack},
      {kPlaceholder, "#a1b2c3zz", kBlack},
      {kPlaceholder, "#a1b2c", kBlack},
      {kPlaceholder, "#abcd", kBlack},
      {kPlaceholder, "#12345G", kBlack},  // old: Rgb8{18, 52, 5}
      {kPlaceholder, "#gggggg", kBlack},
      {kPlaceholder, "# a1b2c3", kBlack},
      {kPlaceholder, "", kBlack},
      {kPlaceholder, "#", kBlack},
      {kPlaceholder, " ", kBlack},
      {kPlaceholder, "transparent", kBlack},
      {kPlaceholder, " TRANSPARENT ", kBlack},
      {kPlaceholder, "\xc2\xa0#a1b2c3", kBlack},
      {kPlaceholder, "#a1b2c3\xc2\xa0", kBlack},
      {kPlaceholder, "#12zzzz", kBlack},  // old: Rgb8{18, 0, 0}
      {kPlaceholder, "#+1+2+3", kBlack},  // old: Rgb8{1, 2, 3}
      {kPlaceholder, "#-1-1-1", kBlack},  // old: 4294967295 (an unsigned -1) in each channel
      {kPlaceholder, "# 12345", kBlack},  // old: Rgb8{18, 52, 5}
      {kPlaceholder, "#1 2 3 ", kBlack},  // old: Rgb8{1, 2, 3}
      {kPlaceholder, "#0x1234", kBlack},  // old: Rgb8{0, 18, 52}
      {kPlaceholder, "#1234\0\0"sv, kBlack},  // old: Rgb8{18, 52, 0} (read up to the NUL)
  };
  for (const Row& r : rows) {
    // The condition asks whether a fallback is set, not which colour it is, so black counts as one
    // too. The fallback is dereferenced only in the branch where it exists.
    const std::optional<Rgb8> got = r.who.fallback ? parse_hex_colour_or(r.text, r.who.rules, *r.who.fallback)
                                                   : parse_hex_colour(r.text, r.who.rules);
    // An EXPECT lets the remaining rows run after a failure. All rows fail at this same place in
    // the source, so the message has to name the caller and the text.
    EXPECT_EQ(got, r.want) << r.who.name << " " << shown(r.text);
  }
}

TEST(Colour, LetterCaseCanBeOneCaseOnly) {
  // Both start as copies of kHexTk and differ from it only in the letters they accept, so a
  // refusal below comes from the case of a letter and nothing else.
  HexColourRules lower = kHexTk, upper = kHexTk;
  lower.letters = HexCase::Lower;
  upper.letters = HexCase::Upper;
  EXPECT_EQ(parse_hex_colour("#a1b2c3", lower), (Rgb8{161, 178, 195}));
  EXPECT_EQ(parse_hex_colour("#A1B2C3", lower), std::nullopt);
  EXPECT_EQ(parse_hex_colour("#A1B2C3", upper), (Rgb8{161, 178, 195}));
  // One small letter among capitals is enough to refuse the whole text.
  EXPECT_EQ(parse_hex_colour("#a1B2C3", upper), std::nullopt);
  // Digits have no case, so a text without letters passes under either rule. The short form
  // doubles them: 11, 22 and 33 in hex are 17, 34 and 51.
  EXPECT_EQ(parse_hex_colour("#123", upper), (Rgb8{17, 34, 51}));
}

TEST(Colour, ShortFormOnlyWithNothingAfterIt) {
  // kHexLeadingSix ignores what follows six digits and has no short form, as the kText3d rows
  // show. Turning the short form on raises the question of what may follow three digits.
  HexColourRules r = kHexLeadingSix;
  r.short_form = true;
  EXPECT_EQ(parse_hex_colour("#abc", r), (Rgb8{170, 187, 204}));
  // Four digits are neither form. Reading the first three and ignoring the d would turn a mistyped
  // long colour into a wrong one.
  EXPECT_EQ(parse_hex_colour("#abcd", r), std::nullopt);
  // Here six digits are present, so the long form is taken and the g after them is ignored: ab, cd
  // and ef are 171, 205 and 239.
  EXPECT_EQ(parse_hex_colour("#abcdefg", r), (Rgb8{171, 205, 239}));
}

// Covers all 256 pairs of digits in the red channel and the same pair swapped in the blue one,
// with green held at zero. Mixing up the high and low digit, or the two channels, fails wherever
// the digits differ. For i = 1 and j = 10 the text is #1a00a1 and the colour 26, 0, 161.
TEST(Colour, EveryDigitValue) {
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      // The std::string has to come first: adding a char to the bare literal would move a pointer
      // instead of joining text.
      const std::string text = std::string("#") + digits[i] + digits[j] + "00" + digits[j] + digits[i];
      EXPECT_EQ(parse_hex_colour(text, kHexExact), (Rgb8{uint8_t(i * 16 + j), 0, uint8_t(j * 16 + i)})) << text;
    }
  // These are the neighbours of the accepted ranges: slash and colon around 0 to 9, @ and G around
  // A to F, backquote and g around a to f. DEL and two bytes above it follow; those two are
  // negative where char is signed. Each stands in the last place, after five good digits, so the
  // parser must check the sixth digit as well.
  for (char c : std::string_view("/:@G`g\x7f\x80\xff"))
    EXPECT_EQ(parse_hex_colour(std::string("#00000") + c, kHexExact), std::nullopt) << int(c);
}

TEST(Colour, WritesSixDigits) {
  // Small values keep their leading zero, so 1 is written 01. Without a case, or with
  // HexCase::Any, the letters come out small.
  EXPECT_EQ(format_hex_colour({1, 2, 254}), "#0102fe");
  EXPECT_EQ(format_hex_colour({1, 2, 254}, HexCase::Any), "#0102fe");
  EXPECT_EQ(format_hex_colour({171, 205, 239}, HexCase::Upper), "#ABCDEF");
  // Reading a text and writing it again must give the same text. A text added here must be one
  // that kHexExact reads, since the result is dereferenced at once, and must use small letters,
  // since those are what the writer gives by default.
  for (const char* text : {"#000000", "#ffffff", "#a1b2c3", "#10b981"})
    EXPECT_EQ(format_hex_colour(*parse_hex_colour(text, kHexExact)), text);
}

}  // namespace
}  // namespace kelvora
