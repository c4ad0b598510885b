#include "stats/package_watch.hpp"

#include <system_error>

#include "log_target.hpp"
#include "platform/log.hpp"

namespace zelvo_system_stats {

namespace {

using zelvo_platform::IoError;

std::expected<WatchedFile, PackageWatchError> examine(const std::filesystem::path& path) {
    auto stamp = zelvo_platform::file_stamp(path);
    if (!stamp) {
        return std::unexpected(PackageWatchError(path.string(), std::move(stamp.error())));
    }
    return WatchedFile{path.string(), *stamp};
}

std::expected<PackageFingerprint, PackageWatchError> look_at_dpkg(
    const std::filesystem::path& admin_dir) {
    PackageFingerprint look;
    // The order is fixed because fingerprints compare their files position by position. One
    // failure discards the stamps already taken, so a partial fingerprint is never compared.
    for (const char* name : {"status", "updates"}) {
        auto file = examine(admin_dir / name);
        if (!file) {
            return std::unexpected(file.error());
        }
        look.files.push_back(std::move(*file));
    }
    return look;
}

std::expected<PackageFingerprint, PackageWatchError> look_at_guix_profile(
    const std::filesystem::path& home) {
    if (home.empty()) {
        return std::unexpected(PackageWatchError(
            "$HOME/.guix-profile",
            IoError::custom(zelvo_platform::IoKind::NotFound, "HOME is not set")));
    }
    const std::filesystem::path profile = home / ".guix-profile";
    std::error_code error;
    std::filesystem::path generation = std::filesystem::canonical(profile, error);
    if (error) {
        return std::unexpected(
            PackageWatchError(profile.string(), IoError::from_errno(error.value())));
    }
    auto file = examine(generation);
    if (!file) {
        return std::unexpected(file.error());
    }
    return PackageFingerprint{{std::move(*file)}};
}

}  // namespace

std::string PackageWatchError::display() const {
    return "cannot examine " + path_ + ": " + cause_.display();
}

zelvo_platform::Record PackageWatchError::to_record() const {
    using zelvo_platform::Record;
    return Record::structure("Unexaminable")
        .field("path", Record::quoted(path_))
        .field("source", cause_.to_record());
}

PackageWatchPaths package_watch_paths(const std::optional<std::string>& dpkg_admin_dir,
                                      const std::optional<std::string>& home) {
    PackageWatchPaths paths;
    if (dpkg_admin_dir && !dpkg_admin_dir->empty()) {
        paths.dpkg_admin_dir = *dpkg_admin_dir;
    }
    if (home) {
        paths.home = *home;
    }
    return paths;
}

std::expected<PackageFingerprint, PackageWatchError> look_at_packages(
    const PackageWatchPaths& paths, const std::filesystem::path& debian_marker) {
    if (has_debian_marker(debian_marker)) {
        return look_at_dpkg(paths.dpkg_admin_dir);
    }
    return look_at_guix_profile(paths.home);
}

PackageWatch::PackageWatch(PackageWatchPaths paths, std::filesystem::path debian_marker,
                           const zelvo_platform::MonotonicClock& clock)
    : paths_(std::move(paths)), debian_marker_(std::move(debian_marker)), clock_(clock) {}

PackageLook PackageWatch::look() {
    auto look = look_at_packages(paths_, debian_marker_);
    const auto now = clock_.now();
    std::optional<PackageFingerprint> fingerprint;
    if (look) {
        fingerprint = std::move(*look);
    } else {
        ZELVO_LOG(Trace, kLogTarget, "Listing packages at every tick: " + look.error().display());
    }
    const bool due = !baseline_ || !fingerprint || *fingerprint != *baseline_ ||
                     now - baseline_at_ >= kPackageListingSafetyInterval;
    if (due) {
        // Until the listing's cycle ends well: a cycle cut short leaves
        // nothing to compare with, so the next tick lists again.
        baseline_.reset();
    }
    return PackageLook(std::move(fingerprint), now, due);
}

void PackageWatch::listing_ended(PackageLook look, bool cycle_succeeded) {
    if (cycle_succeeded && look.fingerprint_) {
        baseline_ = std::move(look.fingerprint_);
        baseline_at_ = look.at_;
    } else {
        // A listing may also have run after a look that was not due, with the baseline still in
        // place; clearing it here makes the next look due.
        baseline_.reset();
    }
}

}  // namespace zelvo_system_stats
