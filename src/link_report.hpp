// What the check says of the link to a host: the round trip and the TLS
// handshake its connection measured, and a hint when the link is slow or
// loses packets, so that an operator can tell a slow link from a dead peer.
#pragma once

#include <chrono>
#include <string>

#include "platform/link_limits.hpp"

namespace zelvo_system_stats {

// How the check shows a time: "0.62 s".
std::string seconds_text(std::chrono::steady_clock::duration time);

// "round trip 0.62 s, TLS handshake 1.30 s" (", resumed" when TLS resumed
// an earlier session; no TLS part for a plain connection).
std::string link_text(const zelvo_platform::http::LinkTimes& link);

// For a link with a round trip from 100 ms, or that lost kLossySegments TCP
// segments or more: what it means for the agent; empty otherwise. (One lost
// segment in a connection says little of a link.)
inline constexpr unsigned kLossySegments = 2;

std::string link_hint(const zelvo_platform::http::LinkTimes& link);

}  // namespace zelvo_system_stats
