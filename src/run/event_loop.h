// The launch run once its plan is built, on one thread: the initial starts, a supervisor per
// instance, and the shutdown, all driven by one event loop.
#pragma once

#include <chrono>
#include <vector>

#include "common/run_context.h"
#include "config/launch_plan.h"
#include "process/spawn.h"

namespace ovra {

struct LaunchSettings {
    /// From an instance's end (its "exited" line) to its next start.
    std::chrono::steady_clock::duration restartDelay = std::chrono::seconds(15);
    /// From the SIGTERMs of the shutdown to the SIGKILL sweep.
    std::chrono::steady_clock::duration shutdownLimit = std::chrono::seconds(10);
    /// Signals whose first arrival cancels the run; the caller has blocked them in every
    /// thread. Later ones change nothing.
    std::vector<int> stopSignals;
    /// Also reap every ended process that is not one of the launcher's own children: what a
    /// container's process 1 must do for the orphans re-parented to it. SIGCHLD must then be
    /// blocked in every thread as the stop signals are.
    bool reapOrphans = false;
    /// How children are started on this kernel (process/kernel_support.h). Without pidfds,
    /// SIGCHLD must be blocked in every thread as the stop signals are.
    StartPath startPath;
};

/// Whether the run takes children's ends as SIGCHLD: as process 1, and where children are held
/// by pid.
inline bool sweepsChildren(const LaunchSettings& s) {
    return s.reapOrphans || !s.startPath.pidfds;
}

/// Starts every record of `processes` in order, supervises each until `ctx` is cancelled, then
/// shuts them all down: SIGTERM to each, and SIGKILL to what still runs `shutdownLimit` later.
/// Fails only before anything has been started, when the loop cannot be set up.
Status runPlan(const RunContext& ctx, const LaunchPlan& processes,
               const LaunchSettings& settings = {});

}  // namespace ovra
