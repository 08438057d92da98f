// The loop's signal source: the stop signals, and SIGCHLD as process 1 and on the pid path,
// read from one signalfd
// rather than caught, so that they arrive as events of the loop and interrupt nothing.
#pragma once

#include "common/error.h"
#include "common/unique_fd.h"
#include "run/event_loop.h"

namespace ovra::loop {

/// A signalfd for `signals`, plus SIGCHLD when the run sweeps ended children (sweepsChildren);
/// invalid when both are none.
Result<UniqueFd> openSignals(const LaunchSettings& settings);

}  // namespace ovra::loop
