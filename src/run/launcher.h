// The launch run: load the configuration, build the plan, start and supervise every instance
// until the run is cancelled, then shut them all down within a bounded time.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "common/run_context.h"
#include "config/launch_plan.h"

namespace ovra {

struct LaunchTimings {
    /// From an instance's end (its "exited" line) to its next start.
    std::chrono::steady_clock::duration restartDelay = std::chrono::seconds(15);
    /// From the SIGTERMs of the shutdown to the SIGKILL sweep.
    std::chrono::steady_clock::duration shutdownLimit = std::chrono::seconds(10);
};

/// The whole run. Fails only before any instance has been started; once instances exist it
/// returns after the shutdown, with success.
Status runLauncher(const RunContext& ctx, const std::string& configPath,
                   const LaunchTimings& timings = {});

/// Starts, supervises and finally shuts down the instances of `processes` (the part of the run
/// after the plan is built).
void runPlan(const RunContext& ctx, const LaunchPlan& processes, const LaunchTimings& timings);

}  // namespace ovra
