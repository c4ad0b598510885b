// How a request's time limits fit the link it runs over.
//
// Each client names its limits as they stand on a fast link (connecting,
// and the whole exchange). Over a cellular or satellite link a request
// costs several round trips before the server's own work starts (TCP, TLS,
// the request), and a lost packet costs a retransmission time-out of a
// round trip or more, so a fixed limit that a fast link meets can never be
// met there. The HTTP client therefore measures each connection's TCP
// handshake (the round trip), remembers the latest ones for each host, and
// lets both limits grow with it:
//
//   connect limit = fast connect limit + 6 round trips
//   total limit   = fast total limit   + 12 round trips
//
// A round trip under 100 ms adds nothing: on such a link every limit is the
// fast one, and a peer that never answers is given up after the same time.
// A round trip counts at most 5 s, so no limit grows without bound: the
// longest limits (`longest_limit`) are what the stages and cycles that
// wait on requests are bounded by.
#pragma once

#include <algorithm>
#include <chrono>

namespace zelvo_platform::http {

// Round trips shorter than this leave the limits as they are.
inline constexpr std::chrono::milliseconds kFastRoundTrip{100};
// Round trips longer than this count as this long.
inline constexpr std::chrono::milliseconds kLongestRoundTrip{5000};

// How many round trips of the link each limit allows on top of its fast
// value: setting up a connection takes TCP's and TLS's (two with a
// retried key share) and leaves room for a lost packet's retransmission;
// the whole exchange adds the request and the response, and more
// retransmissions.
enum class LinkLimit { Connect, Total };
inline constexpr int kConnectRoundTrips = 6;
inline constexpr int kTotalRoundTrips = 12;

// The time `limit` gains on a link of `round_trip`.
constexpr std::chrono::milliseconds link_allowance(LinkLimit limit,
                                                   std::chrono::milliseconds round_trip) {
    if (round_trip < kFastRoundTrip)
        return std::chrono::milliseconds{0};
    const int round_trips = limit == LinkLimit::Connect ? kConnectRoundTrips : kTotalRoundTrips;
    return std::min(round_trip, kLongestRoundTrip) * round_trips;
}

// `fast`, grown for a link of `round_trip`.
constexpr std::chrono::milliseconds limit_for_link(LinkLimit limit, std::chrono::milliseconds fast,
                                                   std::chrono::milliseconds round_trip) {
    return fast + link_allowance(limit, round_trip);
}

// The most `fast` grows to, on the slowest link.
constexpr std::chrono::milliseconds longest_limit(LinkLimit limit, std::chrono::milliseconds fast) {
    return limit_for_link(limit, fast, kLongestRoundTrip);
}

// "connect", "total"
constexpr const char* link_limit_name(LinkLimit limit) {
    return limit == LinkLimit::Connect ? "connect" : "total";
}

// What a request measured of its link: the TCP handshake of its (last)
// connection and the TLS handshake on top of it, zero where there was
// none; whether TLS resumed a session of an earlier connection (no
// certificate was sent); and how many TCP segments the kernel had to send
// again because they were lost (not those the peer turned out to have), which
// a lossy link shows.
struct LinkTimes {
    std::chrono::milliseconds round_trip{0};
    std::chrono::milliseconds tls_handshake{0};
    bool tls_resumed = false;
    unsigned retransmits = 0;
};

}  // namespace zelvo_platform::http
