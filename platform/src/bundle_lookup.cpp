#include "bundle_lookup.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

namespace zelvo_platform::tls {

namespace {

// The bundle's certificates as DER, one after the other in `bytes`, with
// where each one lies, ordered by the hash of its subject name.
struct Bundle {
    struct Entry {
        unsigned long subject_hash;
        std::size_t offset;
        std::size_t length;
    };
    std::string bytes;
    std::vector<Entry> entries;

    auto entries_named(unsigned long hash) const {
        struct ByHash {
            bool operator()(const Entry& e, unsigned long h) const { return e.subject_hash < h; }
            bool operator()(unsigned long h, const Entry& e) const { return h < e.subject_hash; }
        };
        return std::equal_range(entries.begin(), entries.end(), hash, ByHash{});
    }
};

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, CertFree>;

std::optional<unsigned long> subject_hash(const X509_NAME* name) {
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (ok != 1)
        return std::nullopt;
    return hash;
}

// One block of a PEM file: its label and its bytes.
struct PemBlock {
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;

    PemBlock() = default;
    PemBlock(const PemBlock&) = delete;
    PemBlock& operator=(const PemBlock&) = delete;
    ~PemBlock() {
        OPENSSL_free(label);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
};

// Reads the bundle block by block, so that only one certificate at a time
// is decoded. Blocks of other kinds (keys, revocation lists) are passed
// over; a certificate block that cannot be read makes the whole bundle
// count for nothing, as with OpenSSL's bundle lookup.
Bundle read_bundle(const std::string& path) {
    Bundle bundle;
    std::unique_ptr<BIO, BioFree> in(BIO_new_file(path.c_str(), "r"));
    if (!in)
        return bundle;
    // A block's bytes take three quarters of its Base64 text at most: one
    // allocation, made before any certificate is decoded, holds them all,
    // and the decoding leaves no gaps behind it in the heap.
    std::error_code size_unknown;
    const std::uintmax_t file_size = std::filesystem::file_size(path, size_unknown);
    if (!size_unknown)
        bundle.bytes.reserve(static_cast<std::size_t>(file_size / 4 * 3));

    for (;;) {
        PemBlock block;
        if (PEM_read_bio(in.get(), &block.label, &block.header, &block.data, &block.length) != 1) {
            const unsigned long error = ERR_peek_last_error();
            if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE)
                break;  // no further block
            return {};
        }
        const std::string_view label = block.label;
        const bool with_trust = label == PEM_STRING_X509_TRUSTED;
        if (!with_trust && label != PEM_STRING_X509 && label != PEM_STRING_X509_OLD)
            continue;
        const unsigned char* end = block.data;
        Cert cert(with_trust ? d2i_X509_AUX(nullptr, &end, block.length)
                             : d2i_X509(nullptr, &end, block.length));
        const std::optional<unsigned long> hash =
            cert ? subject_hash(X509_get_subject_name(cert.get())) : std::nullopt;
        if (!hash)
            return {};
        // The certificate's own bytes, with its trust settings when it has
        // them: they decode again with d2i_X509_AUX.
        const auto length = static_cast<std::size_t>(end - block.data);
        bundle.entries.push_back({*hash, bundle.bytes.size(), length});
        bundle.bytes.append(reinterpret_cast<const char*>(block.data), length);
    }
    // In the bundle's order within a name, as OpenSSL would have added them.
    std::sort(bundle.entries.begin(), bundle.entries.end(),
              [](const Bundle::Entry& a, const Bundle::Entry& b) {
                  return std::tie(a.subject_hash, a.offset) < std::tie(b.subject_hash, b.offset);
              });
    return bundle;
}

// Adds every certificate of the bundle named `name` to the store and gives
// back one of them in `found`, as OpenSSL's own lookups do: `found` borrows
// the store's reference, and the caller takes one of its own.
int find_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* found) {
    const auto* bundle = static_cast<const Bundle*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    const std::optional<unsigned long> hash = subject_hash(name);
    if (type != X509_LU_X509 || !bundle || !store || !hash)
        return 0;

    bool added = false;
    // What a certificate that cannot be decoded leaves on OpenSSL's error
    // queue is dropped: the verification goes on without it.
    ERR_set_mark();
    const auto [first, last] = bundle->entries_named(*hash);
    for (auto entry = first; entry != last; ++entry) {
        const auto* der =
            reinterpret_cast<const unsigned char*>(bundle->bytes.data() + entry->offset);
        Cert cert(d2i_X509_AUX(nullptr, &der, static_cast<long>(entry->length)));
        // The same hash may stand for another name.
        if (cert && X509_NAME_cmp(X509_get_subject_name(cert.get()), name) == 0 &&
            X509_STORE_add_cert(store, cert.get()) == 1)
            added = true;
    }
    ERR_pop_to_mark();
    if (!added)
        return 0;

    // The store's own certificate of that name: a certificate added above
    // may have been there already.
    if (X509_STORE_lock(store) != 1)
        return 0;
    X509_OBJECT* held =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* cert = held ? X509_OBJECT_get0_X509(held) : nullptr;
    X509_STORE_unlock(store);
    if (!cert || X509_OBJECT_set1_X509(found, cert) != 1)
        return 0;
    X509_free(cert);  // the reference set1 took: `found` borrows the store's
    return 1;
}

void free_bundle(X509_LOOKUP* lookup) {
    delete static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
}

// Made once and kept for the life of the process, like OpenSSL's own.
X509_LOOKUP_METHOD* bundle_method() {
    static X509_LOOKUP_METHOD* const method = [] {
        X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("trusted bundle by subject");
        if (made) {
            X509_LOOKUP_meth_set_get_by_subject(made, find_by_subject);
            X509_LOOKUP_meth_set_free(made, free_bundle);
        }
        return made;
    }();
    return method;
}

// Adds at once the certificates that share their name with another one of
// the bundle (a renewed or cross-signed authority). Decoded one name at a
// time when asked, they would reach the store one after the other, and a
// verification running beside the lookup could find the first of them in
// the store, take it for all there is of that name, and miss its issuer.
bool add_shared_names(X509_STORE* store, const Bundle& bundle) {
    const auto& entries = bundle.entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool shared =
            (i > 0 && entries[i - 1].subject_hash == entries[i].subject_hash) ||
            (i + 1 < entries.size() && entries[i + 1].subject_hash == entries[i].subject_hash);
        if (!shared)
            continue;
        const auto* der =
            reinterpret_cast<const unsigned char*>(bundle.bytes.data() + entries[i].offset);
        Cert cert(d2i_X509_AUX(nullptr, &der, static_cast<long>(entries[i].length)));
        if (!cert || X509_STORE_add_cert(store, cert.get()) != 1)
            return false;
    }
    return true;
}

}  // namespace

bool add_bundle_lookup(X509_STORE* store, const std::string& path) {
    X509_LOOKUP_METHOD* method = bundle_method();
    if (!method)
        return false;
    std::unique_ptr<Bundle> bundle;
    try {
        bundle = std::make_unique<Bundle>(read_bundle(path));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A store has one lookup per method: a second bundle replaces the first.
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
    if (!lookup)
        return false;
    free_bundle(lookup);
    if (X509_LOOKUP_set_method_data(lookup, bundle.get()) != 1)
        return false;
    const Bundle& kept = *bundle.release();  // deleted by the lookup with the store
    return add_shared_names(store, kept);
}

}  // namespace zelvo_platform::tls
