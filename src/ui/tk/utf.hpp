#pragma once
// Text crossing the Tcl boundary.
//
// Tcl 8.6 (built with 16-bit characters) keeps characters above U+FFFF as
// surrogate pairs, each half written as its own 3-byte sequence, and writes
// NUL as C0 80. Text coming back from a Tk entry or text widget can carry that
// form. C++ code on our side always sees standard UTF-8: every string that
// goes into Tcl passes through to_tcl() and every string that comes back
// through from_tcl(). Both are cheap for plain ASCII (one scan, no copy of
// work beyond the result).
#include <string>
#include <string_view>

namespace kelvora::ui::tk {

// Standard UTF-8 -> Tcl's internal form (non-BMP characters as surrogate
// pairs, NUL as C0 80). Invalid bytes are passed through unchanged; Tcl reads
// them as single Latin-1 characters.
std::string to_tcl(std::string_view utf8);

// Tcl's internal form -> standard UTF-8. Surrogate pairs become one 4-byte
// sequence, C0 80 becomes NUL, a lone surrogate becomes U+FFFD.
std::string from_tcl(std::string_view tcl);

// True when the text holds nothing that needs converting (fast path).
bool is_plain_ascii(std::string_view s);

}  // namespace kelvora::ui::tk
