/*
 * Runs one table of connection timings through both link_text and link_hint, so the summary and
 * the advice for a slow or lossy link are checked against the same input. The summary must match
 * in full, while a hint is compared only by how it starts.
 */
#include "link_report.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zelvo_platform::http::LinkTimes;
using zelvo_system_stats::link_hint;
using zelvo_system_stats::link_text;

TEST(LinkReport, NamesTheHandshakesAndHintsAtASlowOrLossyLink) {
    // Times show as seconds with two decimals: 3 ms gives 0.00 and 25 ms gives 0.03. A handshake
    // time of zero leaves the TLS part out. The cases put the limit for a slow link somewhere
    // above 20 ms and no higher than 1500 ms.
    const struct {
        const char* name;
        LinkTimes link;
        const char* text;
        const char* hint_starts;  // empty: no hint
    } cases[] = {
        {"a fast plain connection", {3ms, 0ms, false, 0}, "round trip 0.00 s", ""},
        {"a fast TLS connection",
         {12ms, 25ms, false, 0},
         "round trip 0.01 s, TLS handshake 0.03 s",
         ""},
        {"resumed", {12ms, 14ms, true, 0}, "round trip 0.01 s, TLS handshake 0.01 s, resumed", ""},
        {"a satellite link",
         {3010ms, 6020ms, false, 0},
         "round trip 3.01 s, TLS handshake 6.02 s",
         "a slow link (round trip 3.01 s): the time"},
        {"a lossy fast link",
         {20ms, 40ms, false, 2},
         "round trip 0.02 s, TLS handshake 0.04 s",
         "a link that loses packets (2 TCP segments sent again): "},
        // One lost segment in a connection is no sign of a lossy link.
        {"one segment sent again",
         {3ms, 5ms, false, 1},
         "round trip 0.00 s, TLS handshake 0.01 s",
         ""},
        {"slow and lossy",
         {1500ms, 4500ms, false, 3},
         "round trip 1.50 s, TLS handshake 4.50 s",
         "a slow link (round trip 1.50 s) that loses packets (3 TCP segments sent again): "},
        {"slow, one segment sent again",
         {1500ms, 4500ms, false, 1},
         "round trip 1.50 s, TLS handshake 4.50 s",
         "a slow link (round trip 1.50 s): the time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(link_text(c.link), c.text);
        const std::string hint = link_hint(c.link);
        // Any string starts with the empty one, so the prefix check would pass even for an
        // unwanted hint; these cases need the exact comparison.
        if (std::string(c.hint_starts).empty())
            EXPECT_EQ(hint, "");
        else
            EXPECT_TRUE(hint.starts_with(c.hint_starts)) << hint;
    }
}

}  // namespace
