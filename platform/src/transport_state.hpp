// What the process's requests keep between them, beside the trust store:
// the round trips measured lately to each peer, from which the next
// request's time limits grow (link_limits.hpp), and the TLS sessions of
// earlier connections, which a new connection to the same host resumes.
// Both are in memory only, and shared by every thread's requests.
//
// Every request still makes its own transfer and its own connection; what
// a resumed TLS 1.3 session spares is the server's certificate chain and
// its check: the (EC)DHE exchange is made anew, so each connection keeps
// its forward secrecy. A session is offered only to the host name (and
// port) it was made with, and only by requests that trust the same
// certificates as the one that checked the server's chain; the host name
// is checked against the certificate again on resumption. A server that
// issues no session tickets, or refuses an expired one, gets a full
// handshake as before.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "trust_store.hpp"

namespace zelvo_platform::http {

// The latest round trips measured to each peer ("https://host:port", or a
// proxy's URL for requests through it). Thread-safe.
class LinkMemory {
  public:
    // The longest of the latest few round trips to `peer`; zero when none
    // was measured. The longest, because one quick handshake on a lossy
    // link says little about the next.
    std::chrono::milliseconds round_trip(const std::string& peer) const;
    void remember(const std::string& peer, std::chrono::milliseconds round_trip);

  private:
    static constexpr std::size_t kKept = 4;
    struct Latest {
        std::array<std::chrono::milliseconds, kKept> round_trips{};
        std::size_t next = 0;
    };
    mutable std::mutex lock_;
    std::map<std::string, Latest> peers_;
};

LinkMemory& process_link_memory();

// A libcurl share of TLS sessions, with its locks. A transfer keeps it
// (through a shared pointer) until its easy handle is cleaned up.
struct SessionShare;
using SessionShareRef = std::shared_ptr<SessionShare>;
CURLSH* share_handle(const SessionShare& share);

// The share holding the TLS sessions of the requests that trust `store`;
// nothing when libcurl cannot make one (the requests then make full
// handshakes). The shares of the two latest stores (the bundle as it is, and as it was before
// its latest change) are kept, each holding
// its store, so that no other store can take a kept one's address.
// Thread-safe, and so is the share (it locks its sessions).
SessionShareRef process_tls_sessions(X509_STORE* store);

}  // namespace zelvo_platform::http
