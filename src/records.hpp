// The statistics records: plain values with a fixed compact JSON form and an
// indented record text (what demo mode prints).
#pragma once

#include <cstdint>

#include <string>
#include <vector>
#include "platform/record_text.hpp"

namespace zelvo_system_stats {

// The hardware properties, collected once per run.
struct Spec {
    std::uint64_t boot_time = 0;   // collection time, whole seconds since the Unix epoch (UTC)
    std::uint64_t cpu_cores = 0;   // logical CPUs
    std::uint64_t cpu_freq = 0;    // MHz of the first CPU; 0 when unknown
    std::string cpu_model;         // model of the first CPU; empty when unknown
    std::uint64_t total_ram = 0;   // bytes
    std::uint64_t total_swap = 0;  // bytes; 0 without swap
};

// Load and memory use. The three load fields are the 1-, 5- and 15-minute
// load averages (their names are historical); percentages are 0 to 100,
// swap_usage_percent is NaN on a machine without swap.
struct Performance {
    float load_avg_user = 0;
    float load_avg_system = 0;
    float load_avg_wait = 0;
    float ram_usage_percent = 0;
    float swap_usage_percent = 0;
};

struct Package {
    std::string name;
    std::string version;
    std::string store_location;  // "/var/lib/dpkg" on Debian, the store path on Guix

    friend bool operator==(const Package&, const Package&) = default;
};

// The inventory in the package manager's order; never sorted or de-duplicated,
// so equality is order-sensitive.
struct SystemPackages {
    std::vector<Package> packages;

    friend bool operator==(const SystemPackages&, const SystemPackages&) = default;
};

// Compact JSON (SystemPackages is a bare array).
std::string to_json(const Spec& hardware);
std::string to_json(const Performance& performance);
std::string to_json(const Package& package);
std::string to_json(const SystemPackages& packages);

// How each record shows itself in record text.
zelvo_platform::Record to_record(const Spec& hardware);
zelvo_platform::Record to_record(const Performance& performance);
zelvo_platform::Record to_record(const Package& package);
zelvo_platform::Record to_record(const SystemPackages& packages);

// Multi-line record text, four spaces per level, no line break after the
// last line.
template <class T>
requires requires(const T& value) {
    to_record(value);
}
std::string record_text(const T& value) {
    return to_record(value).pretty();
}

}  // namespace zelvo_system_stats
