#include "transport_state.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/x509.h>

#include "curl_library.hpp"

namespace zelvo_platform::http {

std::chrono::milliseconds LinkMemory::round_trip(const std::string& peer) const {
    std::lock_guard guard(lock_);
    auto found = peers_.find(peer);
    if (found == peers_.end())
        return std::chrono::milliseconds{0};
    const auto& kept = found->second.round_trips;
    return *std::max_element(kept.begin(), kept.end());
}

void LinkMemory::remember(const std::string& peer, std::chrono::milliseconds round_trip) {
    std::lock_guard guard(lock_);
    Latest& latest = peers_[peer];
    latest.round_trips[latest.next] = round_trip;
    latest.next = (latest.next + 1) % kKept;
}

LinkMemory& process_link_memory() {
    static LinkMemory memory;
    return memory;
}

// One share with a lock for each kind of data libcurl shares through it.
struct SessionShare {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    ~SessionShare() {
        if (share != nullptr)
            curl_library()->share_cleanup(share);
    }
};

CURLSH* share_handle(const SessionShare& share) {
    return share.share;
}

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SessionShare*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<SessionShare*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// A share of TLS sessions; nothing when libcurl refuses any part of it.
SessionShareRef make_session_share() {
    const CurlLibrary& curl = *curl_library();
    auto made = std::make_shared<SessionShare>();
    made->share = curl.share_init();
    if (made->share == nullptr)
        return nullptr;
    const bool complete =
        curl.share_setopt(made->share, CURLSHOPT_LOCKFUNC, lock_share) == CURLSHE_OK &&
        curl.share_setopt(made->share, CURLSHOPT_UNLOCKFUNC, unlock_share) == CURLSHE_OK &&
        curl.share_setopt(made->share, CURLSHOPT_USERDATA, made.get()) == CURLSHE_OK &&
        curl.share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    return complete ? made : nullptr;
}

}  // namespace

SessionShareRef process_tls_sessions(X509_STORE* store) {
    // libcurl matches a session to a connection by host, port and its own
    // TLS options, not by the certificates the program trusts (they are set
    // on the TLS context, past libcurl's view): one share for each store
    // keeps a session checked under one trust from being resumed under
    // another, or under the same bundle after it changed.
    struct Kept {
        tls::StoreRef store;
        SessionShareRef share;
    };
    static constexpr std::size_t kKeptStores = 2;
    static std::mutex lock;
    static std::vector<Kept> kept;
    if (store == nullptr)
        return nullptr;
    std::lock_guard guard(lock);
    for (const Kept& entry : kept) {
        if (entry.store.get() == store)
            return entry.share;
    }
    if (X509_STORE_up_ref(store) != 1)
        return nullptr;
    if (kept.size() == kKeptStores)
        kept.erase(kept.begin());
    kept.push_back({tls::StoreRef(store), make_session_share()});
    return kept.back().share;
}

}  // namespace zelvo_platform::http
