// Plain text as every module reads it: lines, ASCII white space and letter
// case, and UTF-8. One decoder serves the UTF-8 check, the repair of invalid
// bytes and the record-text quoting (text_format.hpp).
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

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

// The lines of a text, views into it (so the text must outlive them),
// found one by one as a loop walks them: nothing is copied or allocated,
// and a loop that stops early reads no further. A line ends at each line
// feed; text after the last line feed is a last line only when it is not
// empty, so "a\n" and "a" both give one line and the empty text gives
// none. Empty lines inside the text are kept ("a\n\nb" gives "a", "", "b").
class Lines {
  public:
    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string_view*;
        using reference = const std::string_view&;

        iterator() = default;  // the end
        iterator(std::string_view text, CarriageReturns removed) : rest_(text), removed_(removed) {
            next();
        }

        const std::string_view& operator*() const { return line_; }
        const std::string_view* operator->() const { return &line_; }
        iterator& operator++() {
            next();
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            next();
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) {
            return a.at_end_ == b.at_end_ && (a.at_end_ || a.line_.data() == b.line_.data());
        }

      private:
        // Moves to the line after the current one, or to the end.
        void next() {
            if (rest_.empty()) {
                at_end_ = true;
                return;
            }
            at_end_ = false;
            const std::size_t end = rest_.find('\n');
            const bool ends_in_line_feed = end != std::string_view::npos;
            line_ = rest_.substr(0, end);
            rest_.remove_prefix(ends_in_line_feed ? end + 1 : rest_.size());
            if ((ends_in_line_feed || removed_ == CarriageReturns::AtEveryLineEnd) &&
                line_.ends_with('\r')) {
                line_.remove_suffix(1);
            }
        }

        std::string_view rest_;  // the text after the current line
        std::string_view line_;
        CarriageReturns removed_ = CarriageReturns::BeforeLineFeed;
        bool at_end_ = true;
    };

    Lines(std::string_view text, CarriageReturns removed) : text_(text), removed_(removed) {}

    iterator begin() const { return {text_, removed_}; }
    iterator end() const { return {}; }

  private:
    std::string_view text_;
    CarriageReturns removed_;
};

// The lines of `text`, carriage returns removed as `removed` says.
[[nodiscard]] inline Lines split_lines(std::string_view text, CarriageReturns removed) {
    return {text, removed};
}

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

// The longest start of `bytes` that holds at most `most` bytes and ends
// where a UTF-8 sequence ends: a character is never cut in two, so a cut of
// valid text stays valid.
[[nodiscard]] std::string_view utf8_prefix(std::string_view bytes, std::size_t most);

}  // namespace zelvo_platform
