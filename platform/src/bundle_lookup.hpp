// The trusted certificates of a PEM bundle, held compactly in a store.
//
// A store that loads a bundle the usual way decodes every certificate in it
// and keeps them all: about 1 MiB for a system bundle of some 140
// certificates, of which a device uses one or two. The lookup here keeps
// each certificate as its DER bytes (about 150 KiB for the same bundle),
// indexed by the hash of its subject name, and decodes a certificate only
// when a verification asks for an issuer of that name. It then adds it to
// the store, as OpenSSL's lookup of a hashed folder does, so the next
// verification finds it there at once.
//
// What it trusts is what OpenSSL's own bundle lookup trusts: the
// certificates of every PEM block ("CERTIFICATE", "X509 CERTIFICATE" and
// "TRUSTED CERTIFICATE", with its trust settings), and nothing at all when
// a certificate block cannot be read. Other blocks are passed over: no
// verification here checks revocation lists, and keys are not trusted.
#pragma once

#include <openssl/types.h>

#include <string>

namespace zelvo_platform::tls {

// Adds to `store` a lookup over the bundle at `path`, read now, and the
// bundle's certificates that share their name with another one (decoded
// one at a time when asked, a verification running beside could see one of
// them without the others). Call it before the store is shared. False when
// memory ran out; a bundle that is missing or cannot be read adds a lookup
// that finds nothing.
bool add_bundle_lookup(X509_STORE* store, const std::string& path);

}  // namespace zelvo_platform::tls
