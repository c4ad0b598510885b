// Where a change of the installed packages can show, looked at cheaply, so
// that the package task runs the listing command only when the inventory
// could have changed.
//
// Debian: every install, removal or upgrade goes through dpkg, which adds
// entries to its journal folder `updates/` while it works (each one changes
// the folder's times) and ends by replacing its `status` file: a new file
// renamed into place, so a new inode even when size and times happen to
// match. GNU Guix: every change makes a new generation of the profile, and
// `~/.guix-profile` leads through symbolic links to that generation's store
// item.
//
// A look is a few stat calls: it reads no file or folder content and runs
// nothing. Reading a file changes only its access time, which is not looked
// at, so the listing command's own reading of `status` is never taken for a
// change.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "platform/monotonic_clock.hpp"
#include "platform/record_text.hpp"
#include "stats/packages.hpp"

namespace zelvo_system_stats {

// What is watched. Which of the two is the inventory's marker to decide
// (PackageSources::debian_marker, has_debian_marker).
struct PackageWatchPaths {
    // dpkg's administrative folder, which holds `status` and `updates/`.
    std::filesystem::path dpkg_admin_dir = "/var/lib/dpkg";
    // The home folder whose `.guix-profile` `guix package --list-installed`
    // reads; empty when unknown, and then the profile cannot be examined.
    std::filesystem::path home;
};

// The paths from the values of `DPKG_ADMINDIR` (dpkg's own variable) and
// `HOME`, each taken as bytes: the admin folder when set and not empty, else
// "/var/lib/dpkg"; the home folder empty when unset.
[[nodiscard]] PackageWatchPaths package_watch_paths(
    const std::optional<std::string>& dpkg_admin_dir, const std::optional<std::string>& home);

struct WatchedFile {
    std::string path;  // as examined; for Guix the generation the profile leads to
    zelvo_platform::FileStamp stamp;

    friend bool operator==(const WatchedFile&, const WatchedFile&) = default;
};

// One look at the watched files. Two looks are equal when nothing that a
// package change touches has changed in between.
struct PackageFingerprint {
    // Debian: `status`, then `updates/`. Guix: the profile's generation.
    std::vector<WatchedFile> files;

    friend bool operator==(const PackageFingerprint&, const PackageFingerprint&) = default;
};

// A watched file that cannot be examined.
//
// Display text:    cannot examine /var/lib/dpkg/status: No such file or directory (os error 2)
// Diagnostic form: Unexaminable { path: "/var/lib/dpkg/status", source: Os { code: 2, ... } }
class PackageWatchError : public zelvo_platform::RecordDiagnostic<PackageWatchError> {
  public:
    PackageWatchError(std::string path, zelvo_platform::IoError cause)
        : path_(std::move(path)), cause_(std::move(cause)) {}

    const std::string& path() const { return path_; }

    std::string display() const;
    zelvo_platform::Record to_record() const;

  private:
    std::string path_;
    zelvo_platform::IoError cause_;
};

// Looks at the watched files: on a Debian machine (has_debian_marker of
// `debian_marker`), `status` and `updates/` in the admin folder; otherwise
// the target of `<home>/.guix-profile`, followed through all its links. An
// error names the first file that cannot be examined.
[[nodiscard]] std::expected<PackageFingerprint, PackageWatchError> look_at_packages(
    const PackageWatchPaths& paths, const std::filesystem::path& debian_marker);

// How long an unchanged look is trusted: after this the listing runs anyway,
// a safety net for a change the watch cannot see. The look covers every file
// the inventory's names and versions come from (dpkg's `status` and
// `updates/`, the Guix profile's generation), so once a day is enough.
inline constexpr std::chrono::hours kPackageListingSafetyInterval{24};

// One look of a PackageWatch, taken before a listing may run. Only the watch
// makes one; it can be moved, not copied, and goes back to its watch at most
// once.
class PackageLook {
  public:
    PackageLook(PackageLook&&) = default;
    PackageLook& operator=(PackageLook&&) = default;

    // True when the listing must run.
    bool due() const { return due_; }

  private:
    friend class PackageWatch;
    PackageLook(std::optional<PackageFingerprint> fingerprint,
                zelvo_platform::MonotonicClock::time_point at, bool due)
        : fingerprint_(std::move(fingerprint)), at_(at), due_(due) {}

    // Absent when the look failed.
    std::optional<PackageFingerprint> fingerprint_;
    zelvo_platform::MonotonicClock::time_point at_;
    bool due_;
};

// Decides, look by look, whether the package listing must run. It must run
// at the first look (the service's start-up listing follows it); after a
// cycle that did not end well (the listing, the token or the submission
// failed, or the cycle was cut short); when the look differs from the one
// taken before the last good listing; when that listing is
// `kPackageListingSafetyInterval` old by `clock`; and at every tick while the
// watched files cannot be examined.
//
// Its use, at start-up and at every tick of the package task:
//   PackageLook look = watch.look();
//   if (look.due() || <the listing must run anyway>) {
//       <list, and submit what changed>
//       watch.listing_ended(std::move(look), <whether that ended well>);
//   }
// A look that is dropped (no listing ran after it, or the cycle ended by an
// exception) changes nothing more: when it was due, the next look is due too.
class PackageWatch {
  public:
    // Watches `paths` of the machine that `debian_marker` (the inventory's)
    // names Debian or not. `clock` must outlive the watch.
    PackageWatch(PackageWatchPaths paths, std::filesystem::path debian_marker,
                 const zelvo_platform::MonotonicClock& clock);

    // Takes a look now.
    [[nodiscard]] PackageLook look();

    // After a listing that followed `look`: whether its cycle ended well.
    // Only then does that look become the one later looks are compared with.
    void listing_ended(PackageLook look, bool cycle_succeeded);

  private:
    PackageWatchPaths paths_;
    std::filesystem::path debian_marker_;
    const zelvo_platform::MonotonicClock& clock_;
    // The look taken before the last good listing, and when; absent at the
    // start, after a cycle that did not end well, and while a listing runs.
    std::optional<PackageFingerprint> baseline_;
    zelvo_platform::MonotonicClock::time_point baseline_at_{};
};

}  // namespace zelvo_system_stats
