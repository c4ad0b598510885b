#include "curl_library.hpp"

#include <gtest/gtest.h>

#include <string>

// HTTPS is offered only through a libcurl that does TLS with OpenSSL.
TEST(CurlLibrary, HttpsNeedsALibcurlBuiltWithOpenSsl) {
    const auto& ours = zelvo_platform::curl_library();
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->https_refusal, "");

    // Debian's GnuTLS build of libcurl, installed beside the OpenSSL one on
    // most machines (git uses it).
    auto gnutls = zelvo_platform::open_curl_library("libcurl-gnutls.so.4");
    if (!gnutls)
        GTEST_SKIP() << gnutls.error();
    EXPECT_TRUE(gnutls->https_refusal.starts_with("libcurl-gnutls.so.4 does TLS with GnuTLS/"))
        << gnutls->https_refusal;
    EXPECT_TRUE(gnutls->https_refusal.ends_with(", not OpenSSL 3: HTTPS is not available"))
        << gnutls->https_refusal;
}
