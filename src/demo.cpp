#include "demo.hpp"

#include <string_view>

#include "platform/text_format.hpp"

namespace zelvo_system_stats {

namespace {

// Writes and flushes `text`; false when either fails.
bool emit(std::FILE* out, std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
        return false;
    }
    return std::fflush(out) == 0;
}

// The wrapper form around a record text: Name(, the inner text indented by
// four spaces and followed by a comma, ).
std::string wrapped(std::string_view name, std::string_view inner) {
    return std::string(name) + "(\n    " + zelvo_platform::indent_following_lines(inner, 4) +
           ",\n)";
}

}  // namespace

bool run_demo(const std::set<std::string>& features, const DemoSources& sources, std::FILE* out) {
    if (!emit(out, "Running in demo mode - collecting system statistics...\n\n")) {
        return false;
    }
    if (features.contains("specs")) {
        if (!emit(out, "System Specifications:\n")) {
            return false;
        }
        Spec hardware = get_system_specs(sources.host);
        if (!emit(out, record_text(hardware) + "\n")) {
            return false;
        }
    }
    if (features.contains("performance")) {
        if (!emit(out, "\nCurrent Performance Metrics:\n")) {
            return false;
        }
        Performance performance = get_performance(sources.host);
        if (!emit(out, record_text(performance) + "\n")) {
            return false;
        }
    }
    if (features.contains("packages")) {
        if (!emit(out, "\nInstalled Packages:\n")) {
            return false;
        }
        std::expected<SystemPackages, PackageError> packages =
            get_installed_packages(sources.packages);
        std::string outcome = packages ? wrapped("Ok", record_text(*packages))
                                       : wrapped("Err", packages.error().record_text());
        if (!emit(out, outcome + "\n")) {
            return false;
        }
    }
    return true;
}

void run_demo(const std::set<std::string>& features) {
    (void)run_demo(features, DemoSources{}, stdout);
}

}  // namespace zelvo_system_stats
