// Helpers for the key and assertion tests: PEM texts made from fixture keys,
// and RS256 verification with OpenSSL, independent of the code under test.
#pragma once

#include <string>
#include <string_view>

namespace zelvo_identity_test {

// The content of tests/fixtures/identity/<name>.
std::string key_fixture(const std::string& name);

// The DER inside the first PEM block of the fixture <name>.
std::string fixture_der(const std::string& name);

// A PEM block with `label` around the Base64 of `der`, 64 characters a line.
std::string pem(const std::string& label, std::string_view der);

// Whether `signature` is a valid RS256 signature of `data` under the public
// key in the PEM fixture <public_key_fixture>.
bool verify_rs256(std::string_view data, std::string_view signature,
                  const std::string& public_key_fixture = "rsa_public.pem");

}  // namespace zelvo_identity_test
