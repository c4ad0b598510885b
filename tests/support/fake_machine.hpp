// A machine in a temporary folder, for the package inventory and the watch
// on it:
// - the Debian marker, present only once debian() is called;
// - programs in a bin folder, which is all the search path for apt and guix
//   holds (the programs' own shell finds its tools on the test's PATH);
// - dpkg's administrative folder, once dpkg() is called;
// - a Guix user's home, once guix_profile() is called, whose `.guix-profile`
//   leads to the profile link, which leads to a numbered generation link,
//   which leads to that generation's store item.
// Each change is made as the real tool makes it: dpkg renames a new `status`
// into place and adds entries to `updates/`; guix renames a new profile link
// over the old one.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace zelvo_test {

class FakeMachine {
  public:
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path debian_marker() const { return root() / "etc/debian_version"; }
    std::filesystem::path bin_dir() const { return root() / "bin"; }
    std::filesystem::path admin_dir() const { return root() / "dpkg"; }
    std::filesystem::path home() const { return root() / "home"; }

    // Writes `content` to root()/relative (creating folders); the full path.
    std::filesystem::path write(const std::string& relative, const std::string& content,
                                bool executable = false) const {
        return dir_.write(relative, content, executable);
    }
    // Replaces `file` by a new file renamed into place.
    static void replace(const std::filesystem::path& file, const std::string& content);

    void debian() const { write("etc/debian_version", "12.11\n"); }

    // bin/<name>, a shell script.
    void program(const std::string& name, const std::string& script) const;
    // The same, appending its arguments to runs/<name> each time it starts.
    void recording_program(const std::string& name, const std::string& script) const;
    // What a recording program has appended so far.
    std::string runs(const std::string& name) const;

    // dpkg's folder: `status` holding `status`, a lock file, and the journal
    // folder `updates/` with the entries named, all as dpkg left them long
    // ago, so that a change now shows in their times whatever their
    // granularity.
    void dpkg(const std::string& status, std::initializer_list<const char*> journal = {}) const;
    // dpkg ends a change by renaming a new status file into place.
    void replace_status(const std::string& status) const {
        replace(admin_dir() / "status", status);
    }
    // While dpkg works, each step adds an entry to its journal.
    void add_journal_entry(const std::string& name, const std::string& content) const {
        replace(admin_dir() / "updates" / name, content);
    }

    // The home folder, its profile at generation 1.
    void guix_profile() const;
    // Makes `generation` the current one, as guix does after a change or a
    // roll-back.
    void switch_generation(int generation) const;
    std::filesystem::path store_item(int generation) const {
        return root() / "store" / (std::to_string(generation) + "-profile");
    }

  private:
    TempDir dir_;
};

}  // namespace zelvo_test
