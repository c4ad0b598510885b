// Where the inventory and the package watch look on a zelvo_test::FakeMachine.
#pragma once

#include "stats/package_watch.hpp"
#include "stats/packages.hpp"
#include "support/fake_machine.hpp"

namespace zelvo_system_stats {

inline PackageSources package_sources(const zelvo_test::FakeMachine& machine) {
    return {machine.debian_marker(), machine.bin_dir().string()};
}

inline PackageWatchPaths watch_paths(const zelvo_test::FakeMachine& machine) {
    return {machine.admin_dir(), machine.home()};
}

}  // namespace zelvo_system_stats
