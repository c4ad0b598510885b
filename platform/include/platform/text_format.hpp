// Text forms shared by every module that writes records: JSON strings and
// numbers, and the indented record text ("debug text") that demo mode prints
// and debug log lines show.
#pragma once

#include <string>
#include <string_view>

// Lines, trimming, letter case and the UTF-8 repair live in text.hpp; those
// who include this header get them too.
#include "platform/text.hpp"

namespace zelvo_platform {

// A JSON string literal with exactly the escapes JSON requires: \" \\ \b \t
// \n \f \r, \u00xx (lower-case hex) for the other characters below U+0020.
// "/" , U+007F and non-ASCII text pass unchanged.
std::string json_quote(std::string_view text);

// A 32-bit float in JSON: null when not finite, otherwise the shortest digits
// that read back as the same float, in plain or exponent form
// (100.0, 37.5, 0.00001, 1e13, 1.5e-7, -0.0).
std::string json_float(float value);

// A record-text string literal: \0 \t \r \n \\ \" escaped with a backslash,
// other non-printable characters and combining marks as \u{hex}; the single
// quote and printable characters unchanged. Invalid UTF-8 is shown as U+FFFD.
std::string debug_quote(std::string_view text);

// The text of debug_quote without the quotes around it: how a text that came
// from outside (a peer's URL, header or message) is shown inside a line of
// the log or of the check. It stays on its line, and no control sequence
// reaches the terminal: "a\x1b[2K\r\nb" is shown as a\u{1b}[2K\r\nb.
std::string debug_escape(std::string_view text);

// A 32-bit float in record text: NaN, inf, -inf, 0.0, -0.0; plain decimal
// with at least one fraction digit between about 1e-4 and 1e16, exponent form
// outside (1e-5, 10000000000000.0, 1e16).
std::string debug_float(float value);

}  // namespace zelvo_platform
