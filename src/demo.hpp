// Demo mode: collect the selected statistics once and print them.
//
// Output, sections in this fixed order whatever the order of the names:
//
//   Running in demo mode - collecting system statistics...
//   (empty line)
//   System Specifications:          <- "specs"
//   Spec { ... }
//   (empty line)
//   Current Performance Metrics:    <- "performance"
//   Performance { ... }
//   (empty line)
//   Installed Packages:             <- "packages"
//   Ok(                              or Err(
//       SystemPackages( ... ),           the error's diagnostic form as record text,
//   )                                )
//
// Each header is written and flushed before its collector runs; only the
// selected collectors run. Names other than the three are ignored. Nothing
// is logged, read from the network or submitted.
#pragma once

#include <cstdio>
#include <set>
#include <string>

#include "stats/host_metrics.hpp"
#include "stats/packages.hpp"

namespace zelvo_system_stats {

// Where the collectors look.
struct DemoSources {
    HostPaths host;
    PackageSources packages;
};

// Runs demo mode on the real machine, printing to standard output, with
// the listing commands as `packages` says. Standard
// output that cannot be written (a pipe whose reader has gone, a closed
// descriptor) ends the demo quietly: writing stops at the first failed
// write. The program ignores SIGPIPE, so a write to a pipe without reader
// fails instead of ending it.
void run_demo(const std::set<std::string>& features, const PackageSources& packages);

// The same, with the collectors' sources and the output given. Returns false
// when a write to `out` failed (the demo stopped there), true otherwise.
bool run_demo(const std::set<std::string>& features, const DemoSources& sources, std::FILE* out);

}  // namespace zelvo_system_stats
