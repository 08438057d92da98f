// The launch run: load the configuration, build the plan, start and supervise every instance
// until the run is cancelled, then shut them all down within a bounded time.
#pragma once

#include <string>

#include "common/error.h"
#include "common/run_context.h"
#include "run/event_loop.h"

namespace ovra {

/// The whole run. Fails only before any instance has been started; once instances exist it
/// returns after the shutdown, with success.
Status runLauncher(const RunContext& ctx, const std::string& configPath,
                   const LaunchSettings& settings = {});

}  // namespace ovra
