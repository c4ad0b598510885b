#include "trust_store.hpp"

#include "bundle_lookup.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string_view>

namespace zelvo_platform::tls {

namespace {

// A new store with the bundle and folders of `where`.
StoreRef load(const TrustLocations& where) {
    StoreRef store(X509_STORE_new());
    if (!store)
        return nullptr;
    // libcurl sets these on the store it makes for each connection, which
    // the shared store replaces: trust the store's own issuers before those
    // a server sends, and accept an intermediate of the store as an anchor.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    // The bundle's lookup comes first, as when OpenSSL loads its default
    // paths. Failures to read are not errors here (see `current`).
    if (!add_bundle_lookup(store.get(), where.file))
        return nullptr;
    X509_LOOKUP* folders = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (!folders)
        return nullptr;
    if (!where.folders.empty())
        X509_LOOKUP_add_dir(folders, where.folders.c_str(), X509_FILETYPE_PEM);
    ERR_clear_error();
    return store;
}

}  // namespace

void StoreRelease::operator()(X509_STORE* store) const {
    X509_STORE_free(store);
}

TrustLocations openssl_trust_locations() {
    return {X509_get_default_cert_file(), X509_get_default_cert_dir()};
}

std::string_view cert_file_variable() {
    return X509_get_default_cert_file_env();
}

std::string_view cert_dir_variable() {
    return X509_get_default_cert_dir_env();
}

TrustLocations default_trust_locations(const std::optional<std::string>& cert_file,
                                       const std::optional<std::string>& cert_dir) {
    return {cert_file.value_or(X509_get_default_cert_file()),
            cert_dir.value_or(X509_get_default_cert_dir())};
}

TrustStore::TrustStore(Clock clock, std::chrono::minutes max_age)
    : clock_(std::move(clock)), max_age_(max_age) {}

std::vector<TrustStore::Stamp> TrustStore::stamps_of(const TrustLocations& where) const {
    std::vector<std::string> paths{where.file};
    std::string_view folders = where.folders;
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        paths.emplace_back(folders.substr(0, colon));
        folders = colon == std::string_view::npos ? "" : folders.substr(colon + 1);
    }
    std::vector<Stamp> stamps;
    for (const std::string& path : paths) {
        auto stamp = file_stamp(path);
        stamps.push_back(stamp ? Stamp(*stamp) : std::nullopt);
    }
    return stamps;
}

StoreRef TrustStore::current(const TrustLocations& where) {
    std::vector<Stamp> stamps = stamps_of(where);
    const auto now = clock_();

    std::lock_guard lock(mutex_);
    const bool fresh =
        store_ && where == locations_ && stamps == stamps_ && now - loaded_at_ < max_age_;
    if (!fresh) {
        StoreRef loaded = load(where);
        if (!loaded)
            return nullptr;
        store_ = std::move(loaded);
        locations_ = where;
        stamps_ = std::move(stamps);
        loaded_at_ = now;
    }
    if (X509_STORE_up_ref(store_.get()) != 1)
        return nullptr;
    return StoreRef(store_.get());
}

TrustStore& process_trust_store() {
    static TrustStore store;
    return store;
}

}  // namespace zelvo_platform::tls
