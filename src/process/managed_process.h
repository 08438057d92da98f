// One supervised instance: its name, its command line and the handle of its current child, and
// the operations start, stop and wait as the run's event loop drives them.
//
// Every record belongs to the loop's thread, so `mu` is never contended between threads. What
// it still orders is the one section that spans several turns of the loop, a start: start()
// takes it and hands the spawn to the spawner, startReturned() releases it once the spawn is
// done, and a stop that comes meanwhile waits for the start and then signals the new child.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "process/process_handle.h"
#include "process/spawner.h"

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

    /// The record's lock, held by a start from its request until its outcome.
    struct Lock {
        bool heldByStart = false;
        bool stopWaiting = false;
    } mu;

    /// Takes `mu` and has `spawner` start a child under `id`; the outcome comes back through
    /// startReturned.
    void start(Spawner& spawner, std::size_t id);
    /// Logs the outcome of the start, keeps the new child in `cmd` and releases `mu`. True
    /// when a stop had waited for the start: it has run now, and has returned.
    bool startReturned(Result<SpawnedChild> child);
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
