// A machine whose package manager is a script, for the tests of the package
// task and of service mode.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"
#include "src/stats/machine_paths.hpp"
#include "stats/packages.hpp"
#include "support/fake_machine.hpp"
#include "support/test_support.hpp"

namespace zelvo_system_stats {

// A machine whose package manager is a script: its listing comes from a
// file, each run is recorded, and it can be made to fail. Debian: the marker,
// a fake `apt` and dpkg's folder; Guix: a fake `guix` and a profile.
enum class System { Debian, Guix };

class ScriptedMachine : public zelvo_test::FakeMachine {
  public:
    explicit ScriptedMachine(System system) : system_(system) {
        const std::string record = "echo \"$*\" >> '" + root().string() + "/runs'\n";
        const std::string failing = "if [ -e '" + root().string() + "/failing' ]; then\n" +
                                    "  echo 'E: Could not get lock' >&2; exit 100\nfi\n";
        const std::string listing = "cat '" + root().string() + "/listing'\n";
        if (system == System::Debian) {
            debian();
            dpkg("Package: a\n");
            program("apt", record + failing + "echo Listing...\n" + listing);
        } else {
            guix_profile();
            program("guix", record +
                                "if [ \"$1\" = --version ]; then echo 'guix (GNU Guix) 1.4.0'; "
                                "exit; fi\n" +
                                failing + listing);
        }
        add_to_listing("a");
    }

    PackageSources sources() const { return package_sources(*this); }

    // What the listing command shows from now on: the packages so far and `name`.
    void add_to_listing(const std::string& name) {
        names_.push_back(name);
        std::string listing;
        for (const std::string& n : names_) {
            listing += system_ == System::Debian
                           ? n + "/stable,now 1.0 amd64 [installed]\n"
                           : n + "\t1.0\tout\t/gnu/store/0123-" + n + "-1.0\n";
        }
        write("listing", listing);
    }
    // What the listing shows, as the agent reads it.
    SystemPackages inventory() const {
        SystemPackages packages;
        for (const std::string& n : names_) {
            packages.packages.push_back(
                {n, "1.0",
                 system_ == System::Debian ? "/var/lib/dpkg" : "/gnu/store/0123-" + n + "-1.0"});
        }
        return packages;
    }

    void replace_status() const { FakeMachine::replace_status("Package: a\nPackage: b\n"); }
    void add_journal_entry() const { FakeMachine::add_journal_entry("0000", "Package: b\n"); }
    void switch_generation() { FakeMachine::switch_generation(++generation_); }

    void listing_fails(bool fails) const {
        if (fails) {
            write("failing", "");
        } else {
            std::filesystem::remove(root() / "failing");
        }
    }
    // How often the listing command ran (not counting guix's version check).
    int listings() const {
        int count = 0;
        const std::string runs = zelvo_test::read_file(root() / "runs");
        for (std::string_view line :
             zelvo_platform::split_lines(runs, zelvo_platform::CarriageReturns::BeforeLineFeed)) {
            count += line.find("list") != std::string_view::npos ? 1 : 0;
        }
        return count;
    }

  private:
    System system_;
    std::vector<std::string> names_;
    int generation_ = 1;
};

}  // namespace zelvo_system_stats
