// What the agent submits to the statistics service, one enumeration for the
// log texts of a failure (delivery.hpp) and for the last submissions the
// service manager's status line shows (progress.hpp).
#pragma once

namespace zelvo_system_stats {

enum class SubmissionKind {
    StartupInventory,  // the package inventory at start-up
    PackageChanges,    // a changed package inventory, from the package task
    Specs,             // the hardware properties
    Performance,       // a performance record, new or kept in the outbox
};

}  // namespace zelvo_system_stats
