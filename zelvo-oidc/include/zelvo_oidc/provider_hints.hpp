// Hints for the operator when the provider will not hand out tokens: a
// local clock that disagrees with the provider's (a board without a
// real-time clock before time synchronisation), and the provider's own
// reason for refusing a token request (RFC 6749, section 5.2).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo_oidc {

// A difference larger than this is worth a warning: assertions carry their
// issue time, and providers refuse those from the future or too far past.
inline constexpr std::chrono::seconds kClockSkewLimit{60};

// How a count of seconds is written: 7200 in a log line, 7,200 for an
// operator reading the check.
enum class SecondsDigits { Plain, Grouped };

// How far this device's clock is from the provider's: the local time minus
// the provider's, positive when the local clock is ahead.
class ClockSkew {
  public:
    explicit ClockSkew(std::chrono::seconds difference) : difference_(difference) {}
    ClockSkew(std::chrono::sys_seconds local_time, std::chrono::sys_seconds provider_time)
        : difference_(local_time - provider_time) {}

    std::chrono::seconds difference() const { return difference_; }
    // More than kClockSkewLimit either way.
    [[nodiscard]] bool beyond_limit() const;
    // The size of the difference: "7200 s" or "7,200 s".
    [[nodiscard]] std::string size_text(SecondsDigits digits) const;
    // "7200 s ahead of the provider's", "120 s behind the provider's".
    [[nodiscard]] std::string gap_text(SecondsDigits digits) const;

  private:
    std::chrono::seconds difference_;
};

// The time of an HTTP Date header in the preferred form of RFC 9110
// ("Sun, 06 Nov 1994 08:49:37 GMT"); nothing for anything else.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

// Remembers the difference last reported, so that a wrong clock is named
// once and again only when the difference changes materially (by more than
// kClockSkewLimit since the last report), not at every request.
// Thread-safe.
class ClockSkewWatch {
  public:
    // The warning due for a response dated `provider_time` and received at
    // `local_time`, if one is due.
    std::optional<std::string> observe(std::chrono::sys_seconds provider_time,
                                       std::chrono::sys_seconds local_time);

  private:
    std::mutex lock_;
    // The difference (local minus provider) last warned about; nothing while
    // the clocks agree.
    std::optional<std::chrono::seconds> reported_;
};

// The provider's reason for refusing a token request, from its RFC 6749
// error object, in the words shown to the operator: the error code as it is
// ("invalid_client", or "(not a valid error code)"), then the description,
// quoted, control characters escaped, capped in length and without any word
// that could be a credential (a long run of base64 or a JWT):
// invalid_client "jwt not active yet". Nothing when the body holds no such
// object.
std::optional<std::string> token_refusal_reason(std::string_view body);

// The warning for a refused token request (`status` 400 or 401) whose body
// is an RFC 6749 error object: its `error` and `error_description`, control
// characters escaped, each capped in length, and any word that could be a
// credential (a long run of base64 or a JWT) left out. Nothing when the body
// holds no such object.
std::optional<std::string> token_refusal_warning(int status, std::string_view body);

}  // namespace zelvo_oidc
