// HTTP dates: an accepted date, written again in the preferred form of
// RFC 9110 (its weekday as the text gave it), is the text itself, unless
// its second is 60 (a leap second, counted into the next minute); a date
// written from the time read is accepted and names the same time (up to
// the year 9999).
#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include "tests/fuzz/fuzz_support.hpp"
#include "zelvo_oidc/provider_hints.hpp"

namespace {

// "06 Nov 1994 08:49:37 GMT": the date after its weekday, written here
// independently of the parser.
std::string after_weekday(std::chrono::sys_seconds time) {
    using namespace std::chrono;
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{time - day};
    char text[32];
    std::snprintf(
        text, sizeof text, "%02u %s %04d %02d:%02d:%02d GMT", static_cast<unsigned>(date.day()),
        kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zelvo_fuzz::as_text(data, size);
    const auto time = zelvo_oidc::parse_http_date(text);
    if (!time)
        return 0;
    const std::string written = std::string(text.substr(0, 5)) + after_weekday(*time);
    if (text.substr(23, 2) != "60")
        FUZZ_CHECK(written == text);
    // A leap second at the end of 9999 is a time of year 10000, which the
    // four digits of the form cannot name.
    if (std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(*time)}.year() <=
        std::chrono::year{9999})
        FUZZ_CHECK(zelvo_oidc::parse_http_date(written) == time);
    return 0;
}
