/*
 * Turns a connection's measured times and retransmit count into text; both link functions format
 * times through seconds_text, and only link_hint weighs the numbers against thresholds.
 */
#include "link_report.hpp"

#include <chrono>
#include <cstdio>

namespace zelvo_system_stats {

namespace http = zelvo_platform::http;

std::string seconds_text(std::chrono::steady_clock::duration time) {
    char text[32];
    // Rounds to hundredths, so 1 ms reads "0.00 s"; snprintf cuts a longer text to the 31
    // characters that fit.
    std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(time).count());
    return text;
}

std::string link_text(const http::LinkTimes& link) {
    std::string text = "round trip " + seconds_text(link.round_trip);
    if (link.tls_handshake.count() > 0) {
        text += ", TLS handshake " + seconds_text(link.tls_handshake);
        if (link.tls_resumed)
            text += ", resumed";
    }
    return text;
}

std::string link_hint(const http::LinkTimes& link) {
    const bool slow = link.round_trip >= http::kFastRoundTrip;
    const bool lossy = link.retransmits >= kLossySegments;
    if (!slow && !lossy)
        return {};
    // Either cause alone is enough: a fast link with 3 retransmits gives "a link that loses
    // packets (3 TCP segments sent again)".
    std::string hint = slow ? "a slow link (round trip " + seconds_text(link.round_trip) + ")"
                            : std::string("a link");
    if (lossy) {
        hint += " that loses packets (" + std::to_string(link.retransmits) +
                " TCP segments sent again)";
    }
    return hint +
           ": the time limits grow with the round trip, and what fails is sent again later "
           "(TIME LIMITS ON SLOW LINKS in zelvo-system-stats(8))";
}

}  // namespace zelvo_system_stats
