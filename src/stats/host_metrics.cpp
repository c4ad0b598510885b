/*
 * Turns the text of the kernel's /proc and /sys files into two results: load and memory use for a
 * Performance, and processor, memory and swap data for a Spec. The two getters at the end read the
 * files below the folders in HostPaths and hand the text to parsers that do no file access, so
 * these can be run on plain strings. A file that cannot be read becomes empty text, and each
 * parser answers bad input with zero, an empty string or nullopt instead of an error. No state is
 * kept between calls. Memory passes through two stages, raw entries in bytes first and derived
 * figures second.
 */
#include "stats/host_metrics.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/file.hpp"
#include "platform/text.hpp"

namespace zelvo_system_stats {

namespace {

// Ceiling at which the 64-bit helpers below stop instead of wrapping round.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

using zelvo_platform::trim_ascii_whitespace;

// The kernel's text files split into lines: at line feeds, each line
// without a carriage return at its end.
zelvo_platform::Lines kernel_lines(std::string_view text) {
    return zelvo_platform::split_lines(text, zelvo_platform::CarriageReturns::AtEveryLineEnd);
}

// The whole of `text` as an unsigned number in `base`; nullopt otherwise.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text, int base = 10) {
    T value = 0;
    // An empty view is turned away before its data pointer is used, as that may be null.
    if (text.empty()) {
        return std::nullopt;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Requiring the parse to end at the last character rejects "12kB" as a whole rather than
    // reading it as 12. A sign or leading space fails too, since from_chars accepts neither for
    // unsigned types, and a number too large for T comes back as an error, not cut down.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The whole of `text` as a decimal floating-point number ("+" allowed).
std::optional<double> parse_double(std::string_view text) {
    // from_chars takes a minus sign but no plus, so one plus is removed first. The empty check
    // comes after this, which makes a lone "+" give nullopt.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    double value = 0;
    if (text.empty()) {
        return std::nullopt;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "0x41" or "41" as a hexadecimal number.
std::optional<std::uint32_t> parse_hex(std::string_view text) {
    // from_chars does not understand a 0x prefix even in base 16: it would read the 0 and stop at
    // the x, and the whole-text check would then fail. "0x" alone leaves empty text and gives
    // nullopt.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
    }
    return parse_unsigned<std::uint32_t>(text, 16);
}

// Sum that stops at kMax64. The test subtracts instead of adding, because kMax64 - a cannot wrap
// while a + b can.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > kMax64 - a ? kMax64 : a + b;
}

// Difference that stops at 0, so that counters which do not quite agree never produce a huge
// wrapped value.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return b > a ? 0 : a - b;
}

// Converts KiB to bytes, stopping at kMax64. Dividing the limit by 1024 tests for overflow before
// the multiplication could wrap.
std::uint64_t kib_to_bytes(std::uint64_t kib) {
    return kib > kMax64 / 1024 ? kMax64 : kib * 1024;
}

// Share of `part` in `whole` in percent, entirely in 32-bit floats.
float percent_f32(std::uint64_t part, std::uint64_t whole) {
    // 1 GiB of 4 GiB gives 0.25 and so 25. A whole of 0 has no special case: 0 of 0 is NaN in IEEE
    // arithmetic, and that value is passed on to the caller.
    float quotient = static_cast<float>(part) / static_cast<float>(whole);
    return quotient * 100.0f;
}

// The keys of /proc/meminfo the agent uses, and the entry each one fills.
struct MeminfoKey {
    // Compared with the complete key, so "SwapCached" does not count as "Cached".
    std::string_view name;
    std::uint64_t MeminfoEntries::*field;
};

// Each row ties a key to a member pointer, so one loop in parse_meminfo can fill every field. A
// further key needs only a row here, unless its presence must also be recorded, as for
// MemAvailable.
constexpr MeminfoKey kMeminfoKeys[] = {
    {"MemTotal", &MeminfoEntries::mem_total},
    {"MemFree", &MeminfoEntries::mem_free},
    {"MemAvailable", &MeminfoEntries::mem_available},
    {"Buffers", &MeminfoEntries::buffers},
    {"Cached", &MeminfoEntries::cached},
    {"Shmem", &MeminfoEntries::shmem},
    {"SReclaimable", &MeminfoEntries::s_reclaimable},
    {"SwapTotal", &MeminfoEntries::swap_total},
    {"SwapFree", &MeminfoEntries::swap_free},
};

// Text after the last colon, or the whole line when it has none. A value that itself holds a colon
// is cut: "model name : A: B" gives " B", with the space left for the caller to trim.
std::string_view after_last_colon(std::string_view line) {
    std::size_t colon = line.rfind(':');
    return colon == std::string_view::npos ? line : line.substr(colon + 1);
}

// Arm processors by implementer and part number, the two values
// /proc/cpuinfo gives as "CPU implementer" and "CPU part".
struct ArmPart {
    std::uint32_t implementer;
    std::uint32_t part;
    std::string_view name;
};

// Searched from the top by arm_part_name, so order matters only if a pair were listed twice: the
// first row would win. The part number alone is not unique: 0xd40 is Neoverse-V1 under implementer
// 0x41 but Cortex-A76 under 0x48.
constexpr ArmPart kArmParts[] = {
    // Arm Ltd
    {0x41, 0x810, "ARM810"},
    {0x41, 0x920, "ARM920"},
    {0x41, 0x922, "ARM922"},
    {0x41, 0x926, "ARM926"},
    {0x41, 0x940, "ARM940"},
    {0x41, 0x946, "ARM946"},
    {0x41, 0x966, "ARM966"},
    {0x41, 0xa20, "ARM1020"},
    {0x41, 0xa22, "ARM1022"},
    {0x41, 0xa26, "ARM1026"},
    {0x41, 0xb02, "ARM11 MPCore"},
    {0x41, 0xb36, "ARM1136"},
    {0x41, 0xb56, "ARM1156"},
    {0x41, 0xb76, "ARM1176"},
    {0x41, 0xc05, "Cortex-A5"},
    {0x41, 0xc07, "Cortex-A7"},
    {0x41, 0xc08, "Cortex-A8"},
    {0x41, 0xc09, "Cortex-A9"},
    {0x41, 0xc0d, "Cortex-A17"},
    {0x41, 0xc0e, "Cortex-A17"},
    {0x41, 0xc0f, "Cortex-A15"},
    {0x41, 0xc14, "Cortex-R4"},
    {0x41, 0xc15, "Cortex-R5"},
    {0x41, 0xc17, "Cortex-R7"},
    {0x41, 0xc18, "Cortex-R8"},
    {0x41, 0xc20, "Cortex-M0"},
    {0x41, 0xc21, "Cortex-M1"},
    {0x41, 0xc23, "Cortex-M3"},
    {0x41, 0xc24, "Cortex-M4"},
    {0x41, 0xc27, "Cortex-M7"},
    {0x41, 0xc60, "Cortex-M0+"},
    {0x41, 0xd01, "Cortex-A32"},
    {0x41, 0xd02, "Cortex-A34"},
    {0x41, 0xd03, "Cortex-A53"},
    {0x41, 0xd04, "Cortex-A35"},
    {0x41, 0xd05, "Cortex-A55"},
    {0x41, 0xd06, "Cortex-A65"},
    {0x41, 0xd07, "Cortex-A57"},
    {0x41, 0xd08, "Cortex-A72"},
    {0x41, 0xd09, "Cortex-A73"},
    {0x41, 0xd0a, "Cortex-A75"},
    {0x41, 0xd0b, "Cortex-A76"},
    {0x41, 0xd0c, "Neoverse-N1"},
    {0x41, 0xd0d, "Cortex-A77"},
    {0x41, 0xd0e, "Cortex-A76AE"},
    {0x41, 0xd13, "Cortex-R52"},
    {0x41, 0xd15, "Cortex-R82"},
    {0x41, 0xd20, "Cortex-M23"},
    {0x41, 0xd21, "Cortex-M33"},
    {0x41, 0xd40, "Neoverse-V1"},
    {0x41, 0xd41, "Cortex-A78"},
    {0x41, 0xd42, "Cortex-A78AE"},
    {0x41, 0xd43, "Cortex-A65AE"},
    {0x41, 0xd44, "Cortex-X1"},
    {0x41, 0xd46, "Cortex-A510"},
    {0x41, 0xd47, "Cortex-A710"},
    {0x41, 0xd48, "Cortex-X2"},
    {0x41, 0xd49, "Neoverse-N2"},
    {0x41, 0xd4a, "Neoverse-E1"},
    {0x41, 0xd4b, "Cortex-A78C"},
    {0x41, 0xd4c, "Cortex-X1C"},
    {0x41, 0xd4d, "Cortex-A715"},
    {0x41, 0xd4e, "Cortex-X3"},
    {0x41, 0xd4f, "Neoverse-V2"},
    {0x41, 0xd80, "Cortex-A520"},
    {0x41, 0xd81, "Cortex-A720"},
    {0x41, 0xd82, "Cortex-X4"},
    {0x41, 0xd84, "Neoverse-V3"},
    {0x41, 0xd8e, "Neoverse-N3"},
    // Broadcom
    {0x42, 0x00f, "Brahma-B15"},
    {0x42, 0x100, "Brahma-B53"},
    {0x42, 0x516, "ThunderX2"},
    // Cavium
    {0x43, 0x0a0, "ThunderX"},
    {0x43, 0x0a1, "ThunderX-88XX"},
    {0x43, 0x0a2, "ThunderX-81XX"},
    {0x43, 0x0a3, "ThunderX-83XX"},
    {0x43, 0x0af, "ThunderX2-99xx"},
    // Fujitsu
    {0x46, 0x001, "A64FX"},
    // HiSilicon
    {0x48, 0xd01, "Kunpeng-920"},
    {0x48, 0xd40, "Cortex-A76"},
    // NVIDIA
    {0x4e, 0x000, "Denver"},
    {0x4e, 0x003, "Denver 2"},
    {0x4e, 0x004, "Carmel"},
    // Applied Micro
    {0x50, 0x000, "X-Gene"},
    // Qualcomm
    {0x51, 0x00f, "Scorpion"},
    {0x51, 0x02d, "Scorpion"},
    {0x51, 0x04d, "Krait"},
    {0x51, 0x06f, "Krait"},
    {0x51, 0x201, "Kryo"},
    {0x51, 0x205, "Kryo"},
    {0x51, 0x211, "Kryo"},
    {0x51, 0x800, "Falkor V1/Kryo"},
    {0x51, 0x801, "Kryo V2"},
    {0x51, 0x802, "Kryo 3XX Gold"},
    {0x51, 0x803, "Kryo 3XX Silver"},
    {0x51, 0x804, "Kryo 4XX Gold"},
    {0x51, 0x805, "Kryo 4XX Silver"},
    {0x51, 0xc00, "Falkor"},
    {0x51, 0xc01, "Saphira"},
    // Samsung
    {0x53, 0x001, "exynos-m1"},
    // Marvell
    {0x56, 0x131, "Feroceon 88FR131"},
    {0x56, 0x581, "PJ4/PJ4b"},
    {0x56, 0x584, "PJ4B-MP"},
    // Apple
    {0x61, 0x022, "Icestorm"},
    {0x61, 0x023, "Firestorm"},
    {0x61, 0x024, "Icestorm"},
    {0x61, 0x025, "Firestorm"},
    {0x61, 0x028, "Icestorm"},
    {0x61, 0x029, "Firestorm"},
    {0x61, 0x032, "Blizzard"},
    {0x61, 0x033, "Avalanche"},
    // Faraday
    {0x66, 0x526, "FA526"},
    {0x66, 0x626, "FA626"},
    // Ampere
    {0xc0, 0xac3, "Ampere-1"},
    {0xc0, 0xac4, "Ampere-1a"},
};

}  // namespace

// Reads each "Key: number kB" line into bytes: "MemTotal:       16384 kB" stores 16384 * 1024 =
// 16777216. Unknown keys are ignored, a key without a readable number keeps its field's initial
// value, and a repeated key overwrites the earlier one.
MeminfoEntries parse_meminfo(std::string_view text) {
    MeminfoEntries entries;
    for (std::string_view line : kernel_lines(text)) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view key = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        // Keeps only what lies between the first and second colon; without a second one, find
        // gives npos and substr keeps everything.
        value = value.substr(0, value.find(':'));
        value = zelvo_platform::trim_leading_ascii_whitespace(value);
        // The unit after the number has to go, because parse_unsigned accepts nothing but digits.
        value = value.substr(0, value.find(' '));
        std::optional<std::uint64_t> kib = parse_unsigned<std::uint64_t>(value);
        if (!kib) {
            continue;
        }
        std::uint64_t bytes = kib_to_bytes(*kib);
        for (const MeminfoKey& known : kMeminfoKeys) {
            if (key == known.name) {
                entries.*known.field = bytes;
                break;
            }
        }
        // Set only once the number has parsed, so memory_figures can tell a real value of 0 from a
        // missing line.
        if (key == "MemAvailable") {
            entries.has_mem_available = true;
        }
    }
    return entries;
}

// Derives used and available amounts from the raw entries. Every subtraction stops at 0, so used
// never exceeds total, even when available is reported larger than total.
MemoryFigures memory_figures(const MeminfoEntries& entries) {
    MemoryFigures figures;
    figures.total_memory = entries.mem_total;
    if (entries.has_mem_available) {
        figures.available_memory = entries.mem_available;
    } else {
        // Estimate for kernels that do not report MemAvailable. Shared memory is counted within
        // Cached but cannot simply be dropped, so it is taken off at the end. With free 1000,
        // buffers 200, cached 3000, reclaimable 300 and shmem 500, the sum 4500 leaves 4000
        // available.
        std::uint64_t sum = saturating_add(entries.mem_free, entries.buffers);
        sum = saturating_add(sum, entries.cached);
        sum = saturating_add(sum, entries.s_reclaimable);
        figures.available_memory = saturating_sub(sum, entries.shmem);
    }
    figures.used_memory = saturating_sub(figures.total_memory, figures.available_memory);
    figures.total_swap = entries.swap_total;
    figures.used_swap = saturating_sub(entries.swap_total, entries.swap_free);
    return figures;
}

// Takes the first three space-separated fields: "0.52 0.58 0.59 1/467 12345" gives 0.52, 0.58 and
// 0.59, and the rest is never looked at. Missing or unreadable fields count as 0.
LoadAverages parse_loadavg(std::string_view text) {
    text = trim_ascii_whitespace(text);
    std::array<double, 3> values{};
    for (double& value : values) {
        std::size_t space = text.find(' ');
        std::string_view field = text.substr(0, space);
        value = parse_double(field).value_or(0.0);
        // That was the last field; going on would compute npos + 1, which is 0, and read the same
        // field again.
        if (space == std::string_view::npos) {
            break;
        }
        text.remove_prefix(space + 1);
    }
    return {values[0], values[1], values[2]};
}

// Counts the per-processor lines that directly follow the aggregate line: "cpu  ...", "cpu0 ...",
// "cpu1 ...", "intr ..." gives 2. The space in "cpu " tells the aggregate line from "cpu0". The
// count ends at the first line of another kind.
std::uint64_t count_cpus(std::string_view stat_text) {
    const zelvo_platform::Lines lines = kernel_lines(stat_text);
    auto line = lines.begin();
    if (line == lines.end() || !line->starts_with("cpu ")) {
        return 0;  // no aggregate line
    }
    std::uint64_t count = 0;
    for (++line; line != lines.end() && line->starts_with("cpu"); ++line) {
        ++count;
    }
    return count;
}

// The returned view points at a string literal in the table, so it stays valid for the whole run
// of the program.
std::optional<std::string_view> arm_part_name(std::uint32_t implementer, std::uint32_t part) {
    for (const ArmPart& entry : kArmParts) {
        if (entry.implementer == implementer && entry.part == part) {
            return entry.name;
        }
    }
    return std::nullopt;
}

// Finds the model name of processor 0, wherever its block stands in the text; other blocks are
// scanned but not used. A known Arm implementer and part pair takes precedence over a "model name"
// line. The result is empty when there is no block 0, or when it yields neither.
std::string parse_cpu_model(std::string_view cpuinfo_text) {
    // A processor block: what the scan of its lines found.
    struct Block {
        std::optional<std::string_view> vendor;
        std::optional<std::string_view> model;
        std::optional<std::uint32_t> implementer;
        std::optional<std::uint32_t> part;

        // Enough to name the processor: vendor and model together, or both Arm numbers. An Arm
        // number that did not parse stays nullopt and keeps the block open.
        bool complete() const { return (vendor && model) || (implementer && part); }
    };

    // Outside means no usable "processor" line is in force, Scanning means the lines belong to the
    // current block, and Ended means that block is complete and its remaining lines are skipped.
    enum class State { Outside, Scanning, Ended };
    State state = State::Outside;
    std::uint64_t number = 0;
    Block block;
    std::optional<Block> block_zero;

    for (std::string_view line : kernel_lines(cpuinfo_text)) {
        if (line.starts_with("processor\t")) {
            // A new block closes the one before it. The state must be tested as well, because
            // number starts at 0 before any block has been seen.
            if (state != State::Outside && number == 0) {
                block_zero = block;
                break;
            }
            std::size_t colon = line.find(':');
            std::string_view value =
                colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
            value = trim_ascii_whitespace(value.substr(0, value.find(':')));
            std::optional<std::uint64_t> parsed = parse_unsigned<std::uint64_t>(value);
            if (!parsed) {
                state = State::Outside;  // the block is skipped
                continue;
            }
            number = *parsed;
            block = Block{};
            state = State::Scanning;
            continue;
        }
        if (state != State::Scanning) {
            continue;
        }
        std::string_view value = trim_ascii_whitespace(after_last_colon(line));
        if (line.starts_with("vendor_id\t")) {
            block.vendor = value;
        } else if (line.starts_with("model name\t")) {
            block.model = value;
        } else if (line.starts_with("CPU implementer\t")) {
            block.implementer = parse_hex(value);
        } else if (line.starts_with("CPU part\t")) {
            // Completeness is tested only on a line that is none of the four keys, so the line
            // that completes a block does not end it; the next other line does.
            block.part = parse_hex(value);
        } else if (block.complete()) {
            state = State::Ended;
            if (number == 0) {
                block_zero = block;
                break;
            }
        }
    }
    // The loop stores block 0 only when a later line closes it. If the text stops first, as with a
    // single short block, it is still held in block.
    if (!block_zero && state != State::Outside && number == 0) {
        block_zero = block;  // block 0 ran to the end of the text
    }
    if (!block_zero) {
        return {};
    }
    // A pair absent from the table falls through to the model name, if the block had one.
    if (block_zero->implementer && block_zero->part) {
        if (auto name = arm_part_name(*block_zero->implementer, *block_zero->part)) {
            return std::string(*name);
        }
    }
    return std::string(block_zero->model.value_or(std::string_view{}));
}

// Reads a frequency in kHz and returns whole MHz, rounded down: 2399999 gives 2399. Text that is
// not a number gives nullopt, which lets the caller fall back to cpuinfo.
std::optional<std::uint64_t> parse_scaling_cur_freq(std::string_view text) {
    const zelvo_platform::Lines lines = kernel_lines(trim_ascii_whitespace(text));
    const std::string_view first_line = lines.begin() == lines.end() ? "" : *lines.begin();
    std::optional<std::uint64_t> khz = parse_unsigned<std::uint64_t>(first_line);
    if (!khz) {
        return std::nullopt;
    }
    return *khz / 1000;
}

// Takes the frequency from the first line with one of the four prefixes, in file order, and drops
// the fraction: 2394.454 gives 2394. If that line does not parse the result is 0; no later line is
// tried.
std::uint64_t parse_cpuinfo_mhz(std::string_view cpuinfo_text) {
    std::optional<std::string_view> found;
    for (std::string_view line : kernel_lines(cpuinfo_text)) {
        if (line.starts_with("cpu MHz\t") || line.starts_with("BogoMIPS") ||
            line.starts_with("clock\t") || line.starts_with("bogomips per cpu")) {
            found = line;
            break;
        }
    }
    if (!found) {
        return 0;
    }
    std::string value(after_last_colon(*found));
    // Removes a unit attached to the number, as in "1000.000000MHz", which parse_double would
    // reject. The search resumes at the same position because the erase moved the following text
    // there.
    for (std::size_t at = value.find("MHz"); at != std::string::npos; at = value.find("MHz", at)) {
        value.erase(at, 3);
    }
    std::optional<double> mhz = parse_double(trim_ascii_whitespace(value));
    // from_chars also accepts "nan", which no comparison would catch and whose conversion to an
    // integer is undefined. Infinity passes here and ends at the upper limit below.
    if (!mhz || std::isnan(*mhz) || *mhz <= 0) {
        return 0;
    }
    // 2^64 as a double; anything at or above it stops at the largest value.
    if (*mhz >= 18446744073709551616.0) {
        return kMax64;
    }
    return static_cast<std::uint64_t>(*mhz);
}

// Reads at most what kKernelFileLimit allows read_file, and drops the reason for a failure:
// callers learn only that there is no text.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::expected<std::string, zelvo_platform::IoError> text =
        zelvo_platform::read_file(path, kKernelFileLimit);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

// The file text is a temporary that lives until the end of its statement. That is long enough,
// since the parsers return plain numbers and no views into it.
Performance get_performance(const HostPaths& paths) {
    MemoryFigures memory =
        memory_figures(parse_meminfo(read_text_file(paths.proc / "meminfo").value_or("")));
    LoadAverages load = parse_loadavg(read_text_file(paths.proc / "loadavg").value_or(""));

    Performance performance;
    // The one, five and fifteen figures go to the user, system and wait fields in that order,
    // narrowed to float.
    performance.load_avg_user = static_cast<float>(load.one);
    performance.load_avg_system = static_cast<float>(load.five);
    performance.load_avg_wait = static_cast<float>(load.fifteen);
    performance.ram_usage_percent = percent_f32(memory.used_memory, memory.total_memory);
    performance.swap_usage_percent = percent_f32(memory.used_swap, memory.total_swap);
    return performance;
}

Spec get_system_specs(const HostPaths& paths, std::chrono::system_clock::time_point now) {
    MemoryFigures memory =
        memory_figures(parse_meminfo(read_text_file(paths.proc / "meminfo").value_or("")));
    std::uint64_t cpus = count_cpus(read_text_file(paths.proc / "stat").value_or(""));

    Spec hardware;
    auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    hardware.boot_time = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
    hardware.cpu_cores = cpus;
    // With no processors counted, the frequency and model keep their initial values and neither
    // source is read.
    if (cpus > 0) {
        std::optional<std::uint64_t> mhz;
        // The path after sys has no leading slash on purpose: appending an absolute path would
        // replace the sys folder instead of extending it.
        if (auto text =
                read_text_file(paths.sys / "devices/system/cpu/cpu0/cpufreq/scaling_cur_freq")) {
            mhz = parse_scaling_cur_freq(*text);
        }
        std::string cpuinfo = read_text_file(paths.proc / "cpuinfo").value_or("");
        // Tests whether a value was read, not whether it is above 0, so a reading below 1000 kHz
        // yields 0 without consulting cpuinfo.
        hardware.cpu_freq = mhz ? *mhz : parse_cpuinfo_mhz(cpuinfo);
        hardware.cpu_model = parse_cpu_model(cpuinfo);
    }
    hardware.total_ram = memory.total_memory;
    hardware.total_swap = memory.total_swap;
    return hardware;
}

}  // namespace zelvo_system_stats
