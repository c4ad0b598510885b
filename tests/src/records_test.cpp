#include "records.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace zelvo_system_stats;

Package pkg(std::string name, std::string version, std::string location = "/var/lib/dpkg") {
    return Package{std::move(name), std::move(version), std::move(location)};
}

TEST(Records, SpecJsonAndRecordText) {
    Spec hardware{1734181200, 8, 2400, "Example CPU 2.40GHz", 16777216000, 0};
    EXPECT_EQ(to_json(hardware),
              R"({"boot_time":1734181200,"cpu_cores":8,"cpu_freq":2400,)"
              R"("cpu_model":"Example CPU 2.40GHz","total_ram":16777216000,"total_swap":0})");
    EXPECT_EQ(record_text(hardware),
              "Spec {\n"
              "    boot_time: 1734181200,\n"
              "    cpu_cores: 8,\n"
              "    cpu_freq: 2400,\n"
              "    cpu_model: \"Example CPU 2.40GHz\",\n"
              "    total_ram: 16777216000,\n"
              "    total_swap: 0,\n"
              "}");
}

TEST(Records, EmptyModelIsAnEmptyPairOfQuotes) {
    Spec hardware{};
    EXPECT_NE(to_json(hardware).find(R"("cpu_model":"")"), std::string::npos);
    EXPECT_NE(record_text(hardware).find("    cpu_model: \"\",\n"), std::string::npos);
}

TEST(Records, PerformanceWithoutSwapWritesNullAndNaN) {
    Performance performance{0.52f, 0.58f, 0.59f, 37.5f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(to_json(performance),
              R"({"load_avg_user":0.52,"load_avg_system":0.58,"load_avg_wait":0.59,)"
              R"("ram_usage_percent":37.5,"swap_usage_percent":null})");
    EXPECT_EQ(record_text(performance),
              "Performance {\n"
              "    load_avg_user: 0.52,\n"
              "    load_avg_system: 0.58,\n"
              "    load_avg_wait: 0.59,\n"
              "    ram_usage_percent: 37.5,\n"
              "    swap_usage_percent: NaN,\n"
              "}");
}

TEST(Records, InventoryForms) {
    SystemPackages one{{pkg("adduser", "3.118ubuntu5")}};
    EXPECT_EQ(to_json(one),
              R"([{"name":"adduser","version":"3.118ubuntu5","store_location":"/var/lib/dpkg"}])");
    EXPECT_EQ(record_text(one),
              "SystemPackages(\n"
              "    [\n"
              "        Package {\n"
              "            name: \"adduser\",\n"
              "            version: \"3.118ubuntu5\",\n"
              "            store_location: \"/var/lib/dpkg\",\n"
              "        },\n"
              "    ],\n"
              ")");

    SystemPackages empty;
    EXPECT_EQ(to_json(empty), "[]");
    EXPECT_EQ(record_text(empty), "SystemPackages(\n    [],\n)");
}

TEST(Records, EscapedNamesInBothForms) {
    SystemPackages packages{{pkg("a\"b\\c\x1b", "1")}};
    EXPECT_NE(to_json(packages).find(R"("name":"a\"b\\c\u001b")"), std::string::npos);
    EXPECT_NE(record_text(packages).find(R"(name: "a\"b\\c\u{1b}",)"), std::string::npos);
}

TEST(Records, InventoryEquality) {
    const SystemPackages base{{pkg("a", "1"), pkg("b", "2")}};
    const struct {
        const char* name;
        SystemPackages other;
        bool equal;
    } cases[] = {
        {"own copy", base, true},
        {"other order", {{pkg("b", "2"), pkg("a", "1")}}, false},
        {"other store location", {{pkg("a", "1"), pkg("b", "2", "/gnu/store/x")}}, false},
        {"one more duplicate", {{pkg("a", "1"), pkg("b", "2"), pkg("b", "2")}}, false},
        {"version case differs", {{pkg("a", "1"), pkg("B", "2")}}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base == c.other, c.equal) << c.name;
    }
}

}  // namespace
