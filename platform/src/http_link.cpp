#include "http_link.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "curl_library.hpp"
#include "transport_state.hpp"

namespace zelvo_platform::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// TCP_ESTABLISHED of the kernel's TCP states, which linux/tcp.h (whose
// tcp_info reports D-SACKs) leaves to netinet/tcp.h.
constexpr std::uint8_t kTcpEstablished = 1;

const CurlLibrary& curl() {
    return *curl_library();
}

// A timer of libcurl's, since the transfer began; zero while it has not
// been reached.
std::chrono::microseconds timer(CURL* easy, CURLINFO info) {
    curl_off_t microseconds = 0;
    curl().easy_getinfo(easy, info, &microseconds);
    return std::chrono::microseconds(microseconds);
}

milliseconds at_least_a_millisecond(Clock::duration time) {
    return std::max(milliseconds{1}, std::chrono::round<milliseconds>(time));
}

// The TCP sockets of one transfer, from their creation until libcurl closes
// them: a socket's TCP handshake is done once the kernel says it is
// established, and the time from its creation until then is the
// connection's round trip, retransmitted SYNs of a lossy link included.
// (libcurl's own connect timer covers TLS as well in some versions.)
class SocketWatch {
  public:
    SocketWatch() { sockets_.reserve(kWatched); }

    // Set on `easy` before the transfer; false when libcurl refused.
    bool attach(CURL* easy) {
        return curl().easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, opened) == CURLE_OK &&
               curl().easy_setopt(easy, CURLOPT_SOCKOPTDATA, this) == CURLE_OK &&
               curl().easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, closing) == CURLE_OK &&
               curl().easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
    }
    // libcurl's own socket handling again, before the watch goes.
    void detach(CURL* easy) {
        curl().easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, nullptr);
        curl().easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, nullptr);
    }

    // The TCP segments the kernel sent again on the sockets closed so far
    // and those still open, for loss: a link that loses packets shows here.
    unsigned retransmits() const {
        unsigned total = retransmits_closed_;
        for (const Opened& socket : sockets_)
            total += retransmits_of(socket.fd);
        return total;
    }

    // The TCP handshake time of the first socket found established; nothing
    // while none is.
    std::optional<milliseconds> established(Clock::time_point now) {
        if (round_trip_)
            return round_trip_;
        for (const Opened& socket : sockets_) {
            tcp_info info{};
            socklen_t size = sizeof info;
            if (getsockopt(socket.fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                info.tcpi_state == kTcpEstablished) {
                round_trip_ = at_least_a_millisecond(now - socket.at);
                connected_at_ = now;
                break;
            }
        }
        return round_trip_;
    }
    Clock::time_point connected_at() const { return connected_at_; }

  private:
    struct Opened {
        curl_socket_t fd;
        Clock::time_point at;
    };

    static int opened(void* user, curl_socket_t fd, curlsocktype purpose) noexcept {
        auto* watch = static_cast<SocketWatch*>(user);
        if (purpose == CURLSOCKTYPE_IPCXN && watch->sockets_.size() < kWatched)
            watch->sockets_.push_back({fd, Clock::now()});
        return CURL_SOCKOPT_OK;
    }

    // A closed socket's number may be another thread's next one: it is
    // forgotten before it is closed.
    static int closing(void* user, curl_socket_t fd) noexcept {
        auto* watch = static_cast<SocketWatch*>(user);
        if (std::erase_if(watch->sockets_, [fd](const Opened& socket) { return socket.fd == fd; }))
            watch->retransmits_closed_ += retransmits_of(fd);
        return close(fd);
    }

    // Less those the peer reported it had already (D-SACK): a probe sent
    // again while an answer was merely late, as on a busy machine, is no
    // loss.
    static unsigned retransmits_of(curl_socket_t fd) {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
            return 0;
        return info.tcpi_total_retrans - std::min(info.tcpi_dsack_dups, info.tcpi_total_retrans);
    }

    // More than one only while libcurl races addresses (IPv6 and IPv4).
    static constexpr std::size_t kWatched = 8;
    std::vector<Opened> sockets_;
    std::optional<milliseconds> round_trip_;
    Clock::time_point connected_at_;
    unsigned retransmits_closed_ = 0;
};

// How far the transfer's connection has come, and what its handshakes
// took (at least 1 ms where one was made).
struct Phases {
    bool connected = false;  // TCP (to the peer or the proxy)
    bool set_up = false;     // and TLS, where spoken
    milliseconds round_trip{0};
    milliseconds tls_handshake{0};
};

Phases phases_of(CURL* easy, bool uses_tls, SocketWatch& sockets, Clock::time_point started,
                 Clock::time_point now) {
    Phases phases;
    if (auto round_trip = sockets.established(now)) {
        phases.connected = true;
        phases.round_trip = *round_trip;
    }
    const auto tls_done = timer(easy, CURLINFO_APPCONNECT_TIME_T);
    phases.set_up = uses_tls ? tls_done.count() > 0 : phases.connected;
    if (phases.connected && tls_done.count() > 0)
        phases.tls_handshake = at_least_a_millisecond(started + tls_done - sockets.connected_at());
    return phases;
}

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};

// The easy handle added to a multi handle for as long as this lives.
class AddedTransfer {
  public:
    AddedTransfer(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        added_ = curl().multi_add_handle(multi, easy) == CURLM_OK;
    }
    ~AddedTransfer() {
        if (added_)
            curl().multi_remove_handle(multi_, easy_);
    }
    AddedTransfer(const AddedTransfer&) = delete;
    AddedTransfer& operator=(const AddedTransfer&) = delete;
    bool added() const { return added_; }

  private:
    CURLM* multi_;
    CURL* easy_;
    bool added_ = false;
};

// libcurl's result once the transfer is done, nothing while it runs.
std::optional<CURLcode> finished(CURLM* multi) {
    int left = 0;
    while (CURLMsg* message = curl().multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE)
            return message->data.result;
    }
    return std::nullopt;
}

// The limit of `limits` that `now` has passed, for a link of `round_trip`;
// otherwise nothing, and `next` is moved to the nearest deadline ahead.
std::optional<Error::TimeLimitHit> passed_limit(const TransferLimits& limits, bool set_up,
                                                Clock::time_point hop_start,
                                                milliseconds round_trip, Clock::time_point now,
                                                Clock::time_point& next) {
    auto check = [&](LinkLimit which, milliseconds fast,
                     Clock::time_point from) -> std::optional<Error::TimeLimitHit> {
        const milliseconds allowed = limit_for_link(which, fast, round_trip);
        if (now >= from + allowed) {
            return Error::TimeLimitHit{
                which, allowed, std::chrono::duration_cast<milliseconds>(now - from), round_trip};
        }
        next = std::min(next, from + allowed);
        return std::nullopt;
    };
    if (limits.connect && !set_up) {
        if (auto hit = check(LinkLimit::Connect, *limits.connect, hop_start))
            return hit;
    }
    if (limits.total)
        return check(LinkLimit::Total, *limits.total, limits.started);
    return std::nullopt;
}

// Performs the transfer added to `multi` until it is done or a limit of
// `limits` has passed.
void perform(CURLM* multi, CURL* easy, const std::string& peer, bool uses_tls,
             const TransferLimits& limits, SocketWatch& sockets, TransferOutcome& outcome) {
    LinkMemory& memory = process_link_memory();
    const milliseconds remembered = memory.round_trip(peer);
    const Clock::time_point hop_start = Clock::now();
    bool measured = false;
    Phases phases;
    for (;;) {
        int running = 0;
        if (CURLMcode code = curl().multi_perform(multi, &running); code != CURLM_OK) {
            outcome.loop_failure = static_cast<int>(code);
            break;
        }
        const Clock::time_point now = Clock::now();
        phases = phases_of(easy, uses_tls, sockets, hop_start, now);
        if (phases.connected && !measured) {
            memory.remember(peer, phases.round_trip);
            measured = true;
        }
        if (const std::optional<CURLcode> done = finished(multi)) {
            outcome.code = *done;
            break;
        }
        Clock::time_point next = now + std::chrono::seconds(1);
        const milliseconds round_trip = std::max(remembered, phases.round_trip);
        outcome.limit_hit = passed_limit(limits, phases.set_up, hop_start, round_trip, now, next);
        if (outcome.limit_hit)
            break;
        const auto wait = std::chrono::ceil<milliseconds>(next - now);
        curl().multi_poll(multi, nullptr, 0,
                          static_cast<int>(std::clamp<long long>(wait.count(), 1, 1000)), nullptr);
    }
    outcome.link.round_trip = phases.round_trip;
    outcome.link.tls_handshake = phases.tls_handshake;
}

}  // namespace

TransferOutcome run_transfer(CURL* easy, const std::string& peer, bool uses_tls,
                             const TransferLimits& limits) {
    TransferOutcome outcome;
    // Outlives the multi handle, whose clean-up closes the connection.
    SocketWatch sockets;
    sockets.attach(easy);
    {
        std::unique_ptr<CURLM, MultiDeleter> multi(curl().multi_init());
        if (!multi) {
            outcome.loop_failure = static_cast<int>(CURLM_OUT_OF_MEMORY);
        } else if (AddedTransfer added(multi.get(), easy); !added.added()) {
            outcome.loop_failure = static_cast<int>(CURLM_BAD_EASY_HANDLE);
        } else {
            perform(multi.get(), easy, peer, uses_tls, limits, sockets, outcome);
        }
    }
    outcome.link.retransmits = sockets.retransmits();
    // A socket closed later (with the easy handle) no longer reaches the watch.
    sockets.detach(easy);
    return outcome;
}

}  // namespace zelvo_platform::http
