/*
 * Parses the start splay setting strictly, words the error when it does not fit, and draws the
 * wait from the accepted bound. A rejected value travels inside StartSplayError, and both of its
 * output forms pass it through looks_like_a_number before showing it.
 */
#include "start_splay.hpp"

#include <charconv>

#include "platform/text_format.hpp"

namespace zelvo_system_stats {

namespace {

// The value may come from a `.env` file, where a line meant for another
// variable could have been given this name: it is shown only when it is a
// short attempt at a number ("300s", "-1", "1.5 h"), never text of unknown
// meaning, which might be a password.
constexpr std::size_t kShownValueLength = 20;

// All three tests must hold: "300s" passes, "hunter2" fails on its first letter, and "smhd" fails
// because it has no digit.
bool looks_like_a_number(std::string_view value) {
    constexpr std::string_view kNumberCharacters = "0123456789+-.,_ smhd";
    return !value.empty() && value.size() <= kShownValueLength &&
           value.find_first_of("0123456789") != std::string_view::npos &&
           value.find_first_not_of(kNumberCharacters) == std::string_view::npos;
}

}  // namespace

std::string StartSplayError::display() const {
    return std::string(kStartSplayVariable) + " must be a whole number of seconds from 0 to " +
           std::to_string(kMaxStartSplay.count()) + ", not " + shown_value();
}

zelvo_platform::Record StartSplayError::to_record() const {
    using zelvo_platform::Record;
    // The raw value is quoted here, not shown_value(), which already carries quotes. The
    // description of a hidden value goes in as a bare atom, so it cannot be mistaken for the
    // setting's own text.
    return Record::structure("InvalidStartSplay")
        .field("variable", Record::quoted(kStartSplayVariable))
        .field("value",
               looks_like_a_number(value_) ? Record::quoted(value_) : Record::atom(shown_value()))
        .field("max", Record::atom(std::to_string(kMaxStartSplay.count())));
}

std::string StartSplayError::shown_value() const {
    if (looks_like_a_number(value_)) {
        return zelvo_platform::debug_quote(value_);
    }
    return value_.empty() ? std::string("the empty text")
                          : "a text of " + std::to_string(value_.size()) + " bytes (not shown)";
}

std::expected<std::chrono::seconds, StartSplayError> start_splay_from(
    const std::optional<std::string>& value) {
    if (!value) {
        return std::chrono::seconds{0};
    }
    std::uint64_t seconds = 0;
    const char* end = value->data() + value->size();
    auto [ptr, error] = std::from_chars(value->data(), end, seconds);
    // from_chars stops at the first character that is not a digit, so "10s" parses as 10 and is
    // refused because ptr is not at the end. A number too large for 64 bits is refused through
    // error, and 86401 through the maximum; 86400 is still accepted.
    if (value->empty() || (*value)[0] < '0' || (*value)[0] > '9' || error != std::errc{} ||
        ptr != end || seconds > static_cast<std::uint64_t>(kMaxStartSplay.count())) {
        return std::unexpected(StartSplayError(*value));
    }
    return std::chrono::seconds{static_cast<std::int64_t>(seconds)};
}

std::chrono::milliseconds splay_wait(std::chrono::seconds bound, std::uint64_t random) {
    const auto range = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
    // A zero range has to leave here, as the remainder below would divide by zero.
    if (range == 0) {
        return std::chrono::milliseconds{0};
    }
    // With a bound of 300 s the range is 300000, so a random value of 1234567 gives 34567 ms. The
    // bound itself is not reached.
    return std::chrono::milliseconds{static_cast<std::int64_t>(random % range)};
}

}  // namespace zelvo_system_stats
