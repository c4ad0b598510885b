// Runs one transfer to its end under time limits that grow with the link:
// the transfer's own TCP handshake, or the latest ones to the same peer,
// gives the round trip (link_limits.hpp), and the limits are checked as it
// is learnt, so a connection that turns out slow gets the time its link
// needs while a peer that never answers is given up as soon as before.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "http_transfer.hpp"
#include "platform/http_error.hpp"
#include "platform/link_limits.hpp"

namespace zelvo_platform::http {

struct TransferOutcome {
    // libcurl's result; CURLE_OK too when one of our limits ended it.
    CURLcode code = CURLE_OK;
    // The limit that ended the transfer, if one did.
    std::optional<Error::TimeLimitHit> limit_hit;
    // What this transfer measured (tls_resumed is filled in by the caller,
    // which sees the TLS handshake).
    LinkTimes link;
    // The multi interface failed; its code.
    std::optional<int> loop_failure;
};

// Performs `easy` on a multi handle of its own. `peer` names what its
// connection reaches (the target's origin, or the proxy), for the round
// trips remembered between requests; `uses_tls`: the connection is set up
// only once its TLS handshake is done.
TransferOutcome run_transfer(CURL* easy, const std::string& peer, bool uses_tls,
                             const TransferLimits& limits);

}  // namespace zelvo_platform::http
