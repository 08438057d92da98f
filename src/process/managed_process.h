// One supervised instance: its name, its command line and the handle of its current child, and
// the operations start, stop and wait as the run's event loop drives them.
//
// Every record belongs to the loop's thread, so `mu` is never contended between threads. What
// it still orders is the one section that spans several turns of the loop, a start: start()
// takes it and begins the spawn, startReturned() releases it once the spawn has come back, and
// a stop that comes meanwhile waits for the start and then signals the new child.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/run_context.h"
#include "process/process_handle.h"
#include "process/spawn.h"

namespace ovra {

struct managedProcess {
    managedProcess(std::string n, std::vector<std::string> line)
        : name(std::move(n)), cmdLine(std::move(line)) {}

    const std::string name;
    /// Program path first, then its arguments. Never empty.
    const std::vector<std::string> cmdLine;
    /// The child of the most recent successful start, if any: kept after it has ended, and
    /// replaced only by the next successful start.
    std::optional<ProcessHandle> cmd;

    /// The record's lock, held by a start from its beginning until its outcome.
    struct Lock {
        bool heldByStart = false;
        bool stopWaiting = false;
    } mu;

    /// Takes `mu` and begins a start bound to `ctx`: the child on its way to its exec, whose
    /// outcome the caller hands to startReturned; or the failure, to hand over at once.
    Result<std::unique_ptr<Spawn>> start(const RunContext& ctx, SpawnSlots& slots,
                                         StartPath path = {});
    /// Keeps the new child in `cmd` and releases `mu`. Gives the start's line for the caller to
    /// log: "started ..." or "failed to start ...".
    std::string startReturned(Result<SpawnedChild> child);
    /// Runs the stop that waited for the start just returned, if one did; true when it ran.
    bool stopIfWaiting();
    /// Sends SIGTERM to the current child, if one was ever started, logging "stopping ...".
    /// False when a start holds `mu`: the stop then runs once the start has returned.
    bool stop();
    /// The outcome of the current child, once it has ended (its fd() readable): none at once
    /// without a child, an error at once if it was waited for already.
    Status wait();
    /// Like wait(), without waiting: nothing while the current child still runs.
    std::optional<Status> tryWait();
    /// Whether a child exists that has not been waited for.
    bool running() const { return cmd && !cmd->waited(); }
    /// SIGKILL to the current child, if any; a reaped one is left alone.
    void kill() const;
};

}  // namespace ovra
