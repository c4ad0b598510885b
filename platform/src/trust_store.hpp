// The certificates HTTPS trusts, loaded once and shared by the TLS context
// of every request, instead of read again from the bundle for each one
// (about 20 ms of CPU for a system bundle of some 140 certificates).
//
// The store is loaded on first use, and again when the files it came from
// change or once it is a day old; a request takes the store current when
// it starts and keeps it for its connection. The age limit only catches a
// file rewritten in place that its stamps cannot show (see `current`), so it
// is long: each reload costs as much CPU as a day's worth of requests'
// looks at the stamps.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.hpp"
#include "platform/network_settings.hpp"

namespace zelvo_platform::tls {

struct StoreRelease {
    void operator()(X509_STORE* store) const;
};
// One reference to a store (X509_STORE_free drops it).
using StoreRef = std::unique_ptr<X509_STORE, StoreRelease>;

class TrustStore {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit TrustStore(Clock clock = std::chrono::steady_clock::now,
                        std::chrono::minutes max_age = std::chrono::hours(24));

    // A new reference to the current store of `where`, loaded first when
    // there is none yet, when the locations differ from the last call's,
    // when the bundle or a folder changed (appeared, went, or changed
    // identity, size or time stamps; a folder's times change when a file is
    // added or removed), or when the store is `max_age` old. (Time stamps
    // advance in clock ticks of a few milliseconds: a file rewritten in
    // place, keeping its size, within the tick of the last look is seen at
    // the next change or after a day; tools that replace the bundle write a
    // new file and rename it over the old one.) As with OpenSSL's default
    // paths, a bundle or folder that cannot be read adds nothing:
    // verification then fails naming the certificate it could not trust.
    // Nothing only when memory runs out. Thread-safe; a reload holds other
    // callers until it is done.
    StoreRef current(const TrustLocations& where);

  private:
    // A stamp for each of the bundle and the folders; absent for one that
    // cannot be examined.
    using Stamp = std::optional<FileStamp>;
    std::vector<Stamp> stamps_of(const TrustLocations& where) const;

    Clock clock_;
    std::chrono::minutes max_age_;

    std::mutex mutex_;
    StoreRef store_;
    TrustLocations locations_;
    std::vector<Stamp> stamps_;
    std::chrono::steady_clock::time_point loaded_at_;
};

// The store every HTTPS request of this process uses.
TrustStore& process_trust_store();

}  // namespace zelvo_platform::tls
