#include "demo.hpp"

#include <functional>
#include <string_view>

#include "platform/record_text.hpp"

namespace zelvo_system_stats {

namespace {

using zelvo_platform::Record;

// Writes and flushes `text`; false when either fails.
bool emit(std::FILE* out, std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
        return false;
    }
    return std::fflush(out) == 0;
}

// The outcome of the inventory: Ok(the packages) or Err(the error).
Record outcome(const std::expected<SystemPackages, PackageError>& packages) {
    return packages ? Record::tuple("Ok").item(to_record(*packages))
                    : Record::tuple("Err").item(packages.error().to_record());
}

}  // namespace

bool run_demo(const std::set<std::string>& features, const DemoSources& sources, std::FILE* out) {
    struct Section {
        const char* feature;
        // With the empty line before it, for all but the first.
        std::string_view header;
        std::function<Record()> collect;
    };
    const Section sections[] = {
        {"specs",
         "System Specifications:", [&] { return to_record(get_system_specs(sources.host)); }},
        {"performance", "\nCurrent Performance Metrics:",
         [&] { return to_record(get_performance(sources.host)); }},
        {"packages", "\nInstalled Packages:",
         [&] { return outcome(get_installed_packages(sources.packages)); }},
    };
    if (!emit(out, "Running in demo mode - collecting system statistics...\n\n")) {
        return false;
    }
    for (const Section& section : sections) {
        if (!features.contains(section.feature)) {
            continue;
        }
        // The header goes out first, so that a slow collector shows it at once.
        if (!emit(out, std::string(section.header) + "\n") ||
            !emit(out, section.collect().pretty() + "\n")) {
            return false;
        }
    }
    return true;
}

void run_demo(const std::set<std::string>& features, const PackageSources& packages) {
    DemoSources sources;
    sources.packages = packages;
    (void)run_demo(features, sources, stdout);
}

}  // namespace zelvo_system_stats
