/*
 * Draws operator hints from a provider's answers: how far the local clock is off, and why a token
 * request was refused. For the clock, parse_http_date reads a Date header and
 * ClockSkewWatch::observe decides whether the gap deserves a new warning. For refusals, refusal_of
 * parses the body and reduces its texts to a checked code and a shortened, quoted description,
 * which token_refusal_reason and token_refusal_warning put into words. Nothing is logged here; the
 * texts go back to the caller.
 */
#include "zelvo_oidc/provider_hints.hpp"

#include <array>
#include <cstddef>
#include <cstdlib>

#include "json_reader.hpp"
#include "platform/http.hpp"
#include "platform/text_format.hpp"

namespace zelvo_oidc {

namespace {

constexpr std::size_t kMaxErrorCodeLength = 64;
constexpr std::size_t kMaxDescriptionLength = 200;
// A word of this many base64 characters or more may be a key, a token or an
// assertion: it is not repeated.
constexpr std::size_t kCredentialLikeLength = 24;

// Takes ASCII digits only, so signs and spaces give nothing. The callers pass two or four
// characters, so the value stays at or below 9999 and cannot overflow.
std::optional<int> two_or_four_digits(std::string_view text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Covers both base64 alphabets and the padding. The '.' keeps the three parts of a JWT together as
// one word.
bool base64_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '+' || c == '/' || c == '=' || c == '.';
}

// The description with every credential-like word replaced, then capped.
std::string safe_description(std::string_view text) {
    std::string out;
    std::size_t index = 0;
    // Each pass consumes either one whole word or one other character, so the loop ends and
    // spacing is kept.
    while (index < text.size()) {
        std::size_t end = index;
        while (end < text.size() && base64_character(text[end]))
            ++end;
        if (end > index) {
            const std::string_view word = text.substr(index, end - index);
            // A word of 23 characters is kept and one of 24 is replaced. The prefix test catches
            // shorter pieces that begin as a JWT's header usually does.
            if (word.size() >= kCredentialLikeLength || word.starts_with("eyJ")) {
                out += "[left out]";
            } else {
                out += word;
            }
            index = end;
        } else {
            out.push_back(text[index++]);
        }
    }
    // The cap comes after the replacement: cutting first could shorten a long token to a piece
    // under 24 characters, which would then be repeated.
    if (out.size() > kMaxDescriptionLength) {
        out.resize(kMaxDescriptionLength);
        out += "...";
    }
    return out;
}

// An RFC 6749 error code is printable ASCII without '"' and '\'.
bool valid_error_code(std::string_view code) {
    if (code.empty() || code.size() > kMaxErrorCodeLength)
        return false;
    for (char c : code) {
        // Bytes above 0x7e are refused whether char is signed or not: they are then either
        // negative, so below 0x20, or above 0x7e.
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
            return false;
    }
    return true;
}

}  // namespace

// A difference of exactly the limit is still accepted.
bool ClockSkew::beyond_limit() const {
    return std::chrono::abs(difference_) > kClockSkewLimit;
}

std::string ClockSkew::size_text(SecondsDigits digits) const {
    std::string count = std::to_string(std::chrono::abs(difference_).count());
    if (digits == SecondsDigits::Grouped) {
        // Commas go in from the right, so the offsets still to come stay valid: 1234567 becomes
        // 1234,567 at 4 and 1,234,567 at 1. `at` is signed so that short numbers give zero or less
        // and end the loop.
        for (auto at = static_cast<std::ptrdiff_t>(count.size()) - 3; at > 0; at -= 3)
            count.insert(static_cast<std::size_t>(at), ",");
    }
    return count + " s";
}

std::string ClockSkew::gap_text(SecondsDigits digits) const {
    return size_text(digits) + (difference_.count() > 0 ? " ahead of" : " behind") +
           " the provider's";
}

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length is tested first, which makes every fixed index and substr below valid. Other date
    // layouts give nothing, and the weekday's name is not checked.
    if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' ||
        text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':' ||
        text.substr(25) != " GMT")
        return std::nullopt;
    auto day = two_or_four_digits(text.substr(5, 2));
    auto year = two_or_four_digits(text.substr(12, 4));
    auto hour = two_or_four_digits(text.substr(17, 2));
    auto minute = two_or_four_digits(text.substr(20, 2));
    auto second = two_or_four_digits(text.substr(23, 2));
    unsigned month = 0;
    for (unsigned index = 0; index < kMonths.size(); ++index) {
        if (text.substr(8, 3) == kMonths[index])
            month = index + 1;
    }
    // Second 60 is allowed for a leap second; the sum below carries it into the next minute, so
    // 23:59:60 becomes midnight of the following day.
    if (!day || !year || !hour || !minute || !second || month == 0 || *hour > 23 || *minute > 59 ||
        *second > 60)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(month),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // Refuses days the month does not have, such as 31 Feb.
    if (!date.ok())
        return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second);
}

// Returns a warning when the clock goes beyond the limit, then stays quiet until the gap has
// changed by more than the limit. The lock covers both the look at reported_ and its update, so
// concurrent callers do not report the same gap twice.
std::optional<std::string> ClockSkewWatch::observe(std::chrono::sys_seconds provider_time,
                                                   std::chrono::sys_seconds local_time) {
    const ClockSkew skew(local_time, provider_time);
    const std::chrono::seconds difference = skew.difference();
    std::lock_guard guard(lock_);
    if (!skew.beyond_limit()) {
        // A clock back within the limit clears the memory, so the next excursion is reported
        // again.
        reported_.reset();
        return std::nullopt;
    }
    // Compared with the last reported gap, not the last one seen, so a slow drift adds up until it
    // is reported. The gaps keep their sign: a jump from ahead to behind is a change.
    if (reported_ && std::chrono::abs(difference - *reported_) <= kClockSkewLimit) {
        return std::nullopt;
    }
    reported_ = difference;
    return "The local clock is " + skew.gap_text(SecondsDigits::Plain) +
           " (the Date of its response); the provider may refuse this device's signed assertions "
           "until the clock is right";
}

namespace {

// The error code and the description of an RFC 6749 error object, in their
// safe forms; nothing when `body` is not one.
struct Refusal {
    std::string error;
    bool valid_code = false;
    std::optional<std::string> description;
};

std::optional<Refusal> refusal_of(std::string_view body) {
    auto root = json::parse(body);
    if (!root || root->kind != json::Node::Kind::Object)
        return std::nullopt;
    // These point into `root`, so their texts are copied into the Refusal before it goes away. The
    // first string member of each name wins; values of other types are passed over.
    const std::string* error = nullptr;
    const std::string* description = nullptr;
    for (const auto& [name, value] : root->members) {
        if (value.kind != json::Node::Kind::String)
            continue;
        if (name == "error" && !error)
            error = &value.text;
        if (name == "error_description" && !description)
            description = &value.text;
    }
    if (!error)
        return std::nullopt;
    Refusal refusal;
    refusal.valid_code = valid_error_code(*error);
    // An invalid code is replaced by a fixed text, so the provider's bytes do not reach the
    // message.
    refusal.error = refusal.valid_code ? *error : std::string("(not a valid error code)");
    if (description)
        refusal.description = zelvo_platform::debug_quote(safe_description(*description));
    return refusal;
}

}  // namespace

std::optional<std::string> token_refusal_reason(std::string_view body) {
    auto refusal = refusal_of(body);
    if (!refusal)
        return std::nullopt;
    return refusal->error + (refusal->description ? " " + *refusal->description : "");
}

std::optional<std::string> token_refusal_warning(int status, std::string_view body) {
    auto refusal = refusal_of(body);
    if (!refusal)
        return std::nullopt;
    std::string line = "The provider refused the token request (" +
                       zelvo_platform::http::status_text(status) + "): error ";
    // Quotes mark the provider's own words; the fixed text for an invalid code stays unquoted.
    line += refusal->valid_code ? zelvo_platform::debug_quote(refusal->error) : refusal->error;
    if (refusal->description)
        line += ", error_description " + *refusal->description;
    return line;
}

}  // namespace zelvo_oidc
