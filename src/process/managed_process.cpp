#include "process/managed_process.h"

#include <signal.h>

#include "common/log.h"

namespace ovra {

void managedProcess::start(Spawner& spawner, std::size_t id) {
    mu.heldByStart = true;
    spawner.request(id, cmdLine);
}

bool managedProcess::startReturned(Result<SpawnedChild> child) {
    if (!child) {
        logf("failed to start %s: %s", name.c_str(), child.error().text().c_str());
    } else {
        cmd.emplace(std::move(child).value());
        logf("started %s (pid %d)", name.c_str(), static_cast<int>(cmd->pid()));
    }
    mu.heldByStart = false;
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
