/*
 * Exercises the two kinds of Environment through the same calls: one built from a map, which
 * leaves the process's variables alone, and one that works on the real environment. Values that
 * are not UTF-8 come back from get() but not from text().
 */
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using zelvo_platform::Environment;

TEST(Environment, MapHoldsItsOwnVariables) {
    Environment env = Environment::from_map({{"A", "1"}, {"BAD", "\xff"}});
    EXPECT_EQ(env.get("A"), "1");
    EXPECT_EQ(env.get("MISSING"), std::nullopt);
    EXPECT_EQ(env.get("BAD"), "\xff");
    EXPECT_EQ(env.text("BAD"), std::nullopt);
    env.set("B", "2");
    EXPECT_EQ(env.get("B"), "2");
    EXPECT_EQ(std::getenv("B"), nullptr);
    // BAD is still listed although text() refuses it.
    EXPECT_EQ(env.variables(), (Environment::Variables{{"A", "1"}, {"B", "2"}, {"BAD", "\xff"}}));
}

TEST(Environment, ProcessReadsAndWritesTheRealEnvironment) {
    Environment env = Environment::process();
    env.set("ZELVO_ENVIRONMENT_TEST", "x\xfe");
    EXPECT_STREQ(std::getenv("ZELVO_ENVIRONMENT_TEST"), "x\xfe");
    EXPECT_EQ(env.get("ZELVO_ENVIRONMENT_TEST"), "x\xfe");
    EXPECT_EQ(env.text("ZELVO_ENVIRONMENT_TEST"), std::nullopt);
    // A value may itself contain "=", so only the first one in an entry ends the name.
    env.set("ZELVO_ENVIRONMENT_EQUALS", "a=b");
    const Environment::Variables all = env.variables();
    EXPECT_EQ(all.at("ZELVO_ENVIRONMENT_TEST"), "x\xfe");
    EXPECT_EQ(all.at("ZELVO_ENVIRONMENT_EQUALS"), "a=b");
    ::unsetenv("ZELVO_ENVIRONMENT_TEST");
    ::unsetenv("ZELVO_ENVIRONMENT_EQUALS");
    // The variables were removed behind the object's back, so this fails if it answers from a
    // saved copy.
    EXPECT_EQ(env.get("ZELVO_ENVIRONMENT_TEST"), std::nullopt);
    EXPECT_FALSE(env.variables().contains("ZELVO_ENVIRONMENT_TEST"));
}

}  // namespace
