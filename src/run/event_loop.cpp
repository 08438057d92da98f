// runPlan: the loop's sources opened and its descriptor slots reserved, the Run built on them
// (run/run.h), and the Run driven to its end.
#include "run/event_loop.h"

#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "common/log.h"
#include "common/unique_fd.h"
#include "process/spawn.h"
#include "run/poller.h"
#include "run/run.h"
#include "run/signal_source.h"

namespace ovra::loop {
namespace {

Result<std::unique_ptr<Run>> prepare(const RunContext& ctx, const LaunchPlan& plan,
                                     const LaunchSettings& settings) {
    Result<Poller> poller = Poller::create();
    if (!poller) {
        return std::move(poller).takeError();
    }
    Result<UniqueFd> signals = openSignals(settings);
    if (!signals) {
        return std::move(signals).takeError();
    }
    // Before any child: the slots take the lowest descriptor numbers still free.
    Result<SpawnSlots> slots = SpawnSlots::reserve(SpawnSlots::countFor(plan.size()));
    if (!slots) {
        return std::move(slots).takeError();
    }
    std::unique_ptr<Run> run;
    try {
        run = std::make_unique<Run>(ctx, plan, settings, std::move(poller).value(),
                                    std::move(signals).value(), std::move(slots).value());
    } catch (const std::bad_alloc&) {
        return Error::fromErrno("supervisors", ENOMEM);
    }
    if (Status st = run->watchSources(); !st) {
        return std::move(st).takeError();
    }
    return run;
}

}  // namespace
}  // namespace ovra::loop

namespace ovra {

Status runPlan(const RunContext& ctx, const LaunchPlan& processes, const LaunchSettings& settings) {
    if (processes.empty()) {
        logLine("no servers or clients to launch");
        return {};
    }
    Result<std::unique_ptr<loop::Run>> run = loop::prepare(ctx, processes, settings);
    if (!run) {
        return Error::wrap("set up run", std::move(run).takeError());
    }
    run.value()->execute();
    return {};
}

}  // namespace ovra
