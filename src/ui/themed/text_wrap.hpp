#pragma once
// Breaking a message into lines that fit a width, for texts that carry file
// paths and Chinese sentences (pure; any thread).
//
// A line breaks only where a reader expects it: after a blank or a path or
// name separator ("/", "\", "_", "-", "."), and between two Chinese (or other
// non-Latin) characters, never before closing punctuation ("，。：）」" ...),
// never after opening punctuation ("（「“" ...) nor inside an emoji. Only a
// piece that is wider than the whole line on its own (a long host name) is
// broken between two characters, and there too closing punctuation stays
// with the character before it and opening punctuation with the one after
// it, so no line starts with the one, ends with the other or holds
// punctuation alone. Nothing is ever dropped: the lines joined again give
// the paragraph back exactly (a blank at a break stays at the end of its
// line).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::ui::themed {

// Width of a text in pixels, as the font that shows it measures it.
using MeasureText = std::function<int(std::string_view)>;

// The lines of one paragraph (a text without line breaks), each no wider
// than `max_width` by `measure` unless a single character (with the
// punctuation that stays with it) is wider.
std::vector<std::string> wrap_paragraph(std::string_view paragraph, int max_width, const MeasureText& measure);

// The lines of a text: each of its own lines ("\n") wrapped as above, an
// empty line kept as an empty line.
std::vector<std::string> wrap_text(std::string_view text, int max_width, const MeasureText& measure);

// The same lines as one text for a widget to draw as it is: joined by line
// breaks, a blank where a line was broken left out (it would not show at the
// end of a line, and would shift a centred one).
std::string wrapped_text(std::string_view text, int max_width, const MeasureText& measure);

}  // namespace kelvora::ui::themed
