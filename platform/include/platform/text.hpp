// Plain text as every module reads it: lines, ASCII white space and letter
// case, and UTF-8. One decoder serves the UTF-8 check, the repair of invalid
// bytes and the record-text quoting (text_format.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo_platform {

// Which carriage returns `split_lines` removes along with the line ends. A
// line feed always ends a line; callers choose how a carriage return at the
// end of a line is treated.
enum class CarriageReturns {
    // Only one directly before a line feed; any other stays in its line:
    // "a\r\nb\r" gives "a" and "b\r". The rule for command output.
    BeforeLineFeed,
    // Also one that ends the text: "a\r\nb\r" gives "a" and "b". The rule
    // for the kernel's text files.
    AtEveryLineEnd,
};

// The lines of `text`, views into it. A line ends at each line feed; text
// after the last line feed is a last line only when it is not empty, so
// "a\n" and "a" both give one line and the empty text gives none. Empty
// lines inside the text are kept ("a\n\nb" gives "a", "", "b").
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text,
                                                        CarriageReturns removed);

// True for the ASCII white space characters: space, \t, \n, \v, \f, \r.
[[nodiscard]] bool is_ascii_whitespace(char c);

// `text` without ASCII white space at either end.
[[nodiscard]] std::string_view trim_ascii_whitespace(std::string_view text);

// `text` without ASCII white space at its start.
[[nodiscard]] std::string_view trim_leading_ascii_whitespace(std::string_view text);

// `text` with the ASCII letters A to Z in lower case; other bytes unchanged.
[[nodiscard]] std::string ascii_lowercase(std::string_view text);

// The first UTF-8 sequence of a text: its code point, or nothing when the
// bytes there are not well-formed UTF-8 (a stray continuation byte, an
// overlong form, a surrogate U+D800..U+DFFF, a code point above U+10FFFF or
// a sequence cut short), and how many bytes it takes. An invalid sequence
// takes the longest start of a valid one that is there, at least one byte,
// so that a repair replaces each invalid sequence by exactly one U+FFFD.
struct Utf8Sequence {
    std::optional<char32_t> code_point;
    std::size_t length = 0;
};

// Decodes the sequence at the start of `bytes`, which must not be empty.
[[nodiscard]] Utf8Sequence decode_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 throughout.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// `bytes` with each invalid UTF-8 sequence replaced by U+FFFD; well-formed
// text comes back unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace zelvo_platform
