// Host metrics: load, memory and CPU figures read from the kernel's text
// interfaces under /proc and /sys.
//
// Each collector is a thin reader around pure parsers over the text of one
// file. The collectors never fail: a file that cannot be read counts as
// empty text and yields the zero or empty value documented on its parser.
// Every call reads its files afresh, each at most once, and keeps nothing.
//
// Files read:
//   get_performance:   <proc>/loadavg, <proc>/meminfo
//   get_system_specs:  <proc>/meminfo, <proc>/stat, and when /proc/stat lists
//                      a CPU: <sys>/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq
//                      and <proc>/cpuinfo
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records.hpp"

namespace zelvo_system_stats {

// Where the kernel's interfaces are mounted. Tests point these at fixture
// trees captured from real machines.
struct HostPaths {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
};

// The entries of /proc/meminfo the agent uses, in bytes (the file's kB
// figure times 1024, stopping at the largest 64-bit value). An entry missing
// from the text, or whose value is not an unsigned decimal number, is 0.
struct MeminfoEntries {
    std::uint64_t mem_total = 0;
    std::uint64_t mem_free = 0;
    std::uint64_t mem_available = 0;
    bool has_mem_available = false;  // a MemAvailable line with a number was seen
    std::uint64_t buffers = 0;
    std::uint64_t cached = 0;
    std::uint64_t shmem = 0;
    std::uint64_t s_reclaimable = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;
};

// Memory figures in bytes, derived from MeminfoEntries.
struct MemoryFigures {
    std::uint64_t total_memory = 0;
    // MemAvailable; without it MemFree + Buffers + Cached + SReclaimable - Shmem
    // (the sum stops at the largest 64-bit value, the difference at 0).
    std::uint64_t available_memory = 0;
    std::uint64_t used_memory = 0;  // total - available, at least 0
    std::uint64_t total_swap = 0;
    std::uint64_t used_swap = 0;  // SwapTotal - SwapFree, at least 0
};

// The three load averages of /proc/loadavg.
struct LoadAverages {
    double one = 0;
    double five = 0;
    double fifteen = 0;
};

// Parses /proc/meminfo text. Per line the key is the text before the first
// colon; the value is what follows it up to the next colon, with leading
// white space removed and cut at the first space ("24683548 kB" -> 24683548).
// Keys other than the nine above are ignored; a later line for the same key
// replaces an earlier one.
[[nodiscard]] MeminfoEntries parse_meminfo(std::string_view text);

[[nodiscard]] MemoryFigures memory_figures(const MeminfoEntries& entries);

// Parses /proc/loadavg text ("0.52 0.58 0.59 1/123 4567"): the text is
// trimmed and split at single spaces; the first three fields are the 1-, 5-
// and 15-minute averages. A missing field or one that is not a number is 0.
[[nodiscard]] LoadAverages parse_loadavg(std::string_view text);

// The number of logical CPUs /proc/stat lists: the first line must be the
// aggregate line (starting with "cpu "), then every following line starting
// with "cpu" is one CPU, up to the first line that does not. Without the
// aggregate line the count is 0.
[[nodiscard]] std::uint64_t count_cpus(std::string_view stat_text);

// The model of the processor numbered 0 in /proc/cpuinfo text: its
// "model name" value, or, when its block gives "CPU implementer" and
// "CPU part" (Arm), the part's name from the Arm part list (the model name
// value when the list has no name for it). Values are the text after the
// last colon of their line, trimmed. Empty when there is no block 0 or no
// model in it.
[[nodiscard]] std::string parse_cpu_model(std::string_view cpuinfo_text);

// The name of an Arm part ("Cortex-A53" for implementer 0x41, part 0xd03);
// nullopt when the pair is not in the list.
[[nodiscard]] std::optional<std::string_view> arm_part_name(std::uint32_t implementer,
                                                            std::uint32_t part);

// A scaling_cur_freq text (kHz) as whole MHz, rounded down: the trimmed
// text's first line as an unsigned decimal number divided by 1000
// ("2399999\n" -> 2399). nullopt when it is not such a number.
[[nodiscard]] std::optional<std::uint64_t> parse_scaling_cur_freq(std::string_view text);

// The fallback frequency from /proc/cpuinfo text, in whole MHz: the first
// line starting with "cpu MHz\t", "BogoMIPS", "clock\t" or "bogomips per cpu";
// the text after its last colon with every "MHz" removed, trimmed, read as a
// decimal number and rounded toward zero. 0 without such a line, for a value
// that is not a number, and for negative values.
[[nodiscard]] std::uint64_t parse_cpuinfo_mhz(std::string_view cpuinfo_text);

// The most of one kernel text file that is read: far more than /proc/cpuinfo
// of the largest machine holds. A longer file counts as unreadable.
inline constexpr std::size_t kKernelFileLimit = std::size_t{16} * 1024 * 1024;

// The whole content of a file, or nullopt when it cannot be opened or read
// or holds more than kKernelFileLimit bytes. Works for the /proc and /sys
// files that report a size of 0.
[[nodiscard]] std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Load averages and memory and swap use. Percentages are computed in 32-bit
// float arithmetic (1 GiB used of 3 GiB gives 33.333336); with no swap (or
// no readable /proc/meminfo) the swap (or memory) percentage is NaN. An
// unreadable /proc/loadavg gives three zero averages.
[[nodiscard]] Performance get_performance(const HostPaths& paths = {});

// The hardware properties. `boot_time` is `now` in whole seconds since the
// Unix epoch (the time of collection, not the machine's boot). Without a CPU
// in /proc/stat, `cpu_freq` is 0 and `cpu_model` empty; without a readable
// scaling_cur_freq the frequency comes from /proc/cpuinfo (0 when that has
// none either).
[[nodiscard]] Spec get_system_specs(
    const HostPaths& paths = {},
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace zelvo_system_stats
