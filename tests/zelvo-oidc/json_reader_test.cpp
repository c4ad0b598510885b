#include "json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "zelvo_oidc/discovery.hpp"
#include "zelvo_oidc/token_request.hpp"
#include "zelvo_oidc/well_known.hpp"

using namespace zelvo_oidc;

namespace {

const std::string kTooMany = "too many values: more than 100000 in one document";

// A JSON array of `count` values in all: the array and count - 1 zeros.
std::string array_of_values(std::size_t count) {
    std::string body = "[";
    for (std::size_t i = 1; i < count; ++i) {
        body += i == 1 ? "0" : ",0";
    }
    return body + "]";
}

// A directory of `count` entries with every field given.
std::string full_directory(std::size_t count) {
    std::string body = R"({"applications":[)";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        body += (i == 0 ? "" : ",") + std::string(R"({"id":"id-)") + n +
                R"(","type":"server","name":"App )" + n +
                R"(","description":"d","ipv4":"10.0.0.1","hostname":"h)" + n +
                R"(.example","client_identifier":"c)" + n +
                R"(","chain_id":"1","contract_check_balance":"0","is_hidden":false})";
    }
    return body + R"(],"total":)" + std::to_string(count) + "}";
}

}  // namespace

// The cap on values bounds what a body costs; it sits far above the largest
// answer the agent takes.
TEST(JsonReader, ValueCountIsCappedWithAClearError) {
    EXPECT_TRUE(json::parse(array_of_values(json::kMaxValues)));
    auto over = json::parse(array_of_values(json::kMaxValues + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), kTooMany);
    // Containers count as values too.
    std::string nested = "[";
    for (std::size_t i = 0; i < json::kMaxValues; ++i) {
        nested += i == 0 ? "[]" : ",[]";
    }
    nested += "]";
    auto nested_over = json::parse(nested);
    ASSERT_FALSE(nested_over);
    EXPECT_EQ(nested_over.error(), kTooMany);
}

TEST(JsonReader, EveryAnswerIsReadUnderTheCap) {
    // The largest legitimate answer: a full page of the directory.
    auto directory = decode_applications_well_known(full_directory(1000));
    ASSERT_TRUE(directory) << directory.error();
    EXPECT_EQ(directory->applications.size(), 1000u);

    // A hostile answer of small values, for each decoder.
    const std::string flood = R"({"applications":)" + array_of_values(json::kMaxValues) + "}";
    auto flooded_directory = decode_applications_well_known(flood);
    ASSERT_FALSE(flooded_directory);
    EXPECT_EQ(flooded_directory.error(), kTooMany);
    auto flooded_document = decode_discovery_document(flood);
    ASSERT_FALSE(flooded_document);
    EXPECT_EQ(flooded_document.error(), kTooMany);
    auto flooded_keys = decode_jwk_set(flood);
    ASSERT_FALSE(flooded_keys);
    EXPECT_EQ(flooded_keys.error(), kTooMany);
    auto flooded_token = decode_token_response(flood);
    ASSERT_FALSE(flooded_token);
    EXPECT_NE(flooded_token.error().find(kTooMany), std::string::npos) << flooded_token.error();
}
