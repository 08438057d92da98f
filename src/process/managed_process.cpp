/*
 * Drives one record's child: start sets a flag in mu that startReturned clears, and a stop
 * arriving between them is only noted, for stopIfWaiting to run afterwards.
 */
#include "process/managed_process.h"

#include <signal.h>

#include <cstdio>

#include "common/log.h"

namespace ovra {

Result<std::unique_ptr<Spawn>> managedProcess::start(const RunContext& ctx, SpawnSlots& slots,
                                                     StartPath path) {
    // Stays set even if begin fails, so a failure must reach startReturned too, or later stops
    // stay deferred.
    mu.heldByStart = true;
    return Spawn::begin(cmdLine, slots, &ctx.flag(), path);
}

std::string managedProcess::startReturned(Result<SpawnedChild> child) {
    mu.heldByStart = false;
    if (!child) {
        return "failed to start " + name + ": " + child.error().text();
    }
    cmd.emplace(std::move(child).value());
    return "started " + name + " (pid " + std::to_string(cmd->pid()) + ")";
}

// Call after startReturned: with heldByStart still set, stop() would only note the request again,
// yet this returns true.
bool managedProcess::stopIfWaiting() {
    if (!std::exchange(mu.stopWaiting, false)) {
        return false;
    }
    (void)stop();
    return true;
}

bool managedProcess::stop() {
    if (mu.heldByStart) {
        mu.stopWaiting = true;
        return false;
    }
    if (cmd) {
        logf("stopping %s (pid %d)", name.c_str(), static_cast<int>(cmd->pid()));
        (void)cmd->signal(SIGTERM);  // an ended child is fine: the stop is already done
    }
    // True even without a child: it says only that no start deferred the stop.
    return true;
}

Status managedProcess::wait() {
    if (!cmd) {
        return {};
    }
    return cmd->wait();
}

std::optional<Status> managedProcess::tryWait() {
    if (!cmd) {
        return Status();
    }
    return cmd->tryWait();
}

void managedProcess::kill() const {
    if (cmd) {
        (void)cmd->signal(SIGKILL);
    }
}

}  // namespace ovra
