#include "process/managed_process.h"

#include <signal.h>

#include "common/log.h"

namespace ovra {

void managedProcess::start(const RunContext& ctx) {
    std::lock_guard lock(mu);
    Result<std::shared_ptr<ProcessHandle>> h = ProcessHandle::start(cmdLine, ctx, binding);
    if (!h) {
        logf("failed to start %s: %s", name.c_str(), h.error().text().c_str());
        return;
    }
    cmd = std::move(h).value();
    logf("started %s (pid %d)", name.c_str(), static_cast<int>(cmd->pid()));
}

void managedProcess::stop() {
    std::lock_guard lock(mu);
    if (!cmd) {
        return;
    }
    logf("stopping %s (pid %d)", name.c_str(), static_cast<int>(cmd->pid()));
    (void)cmd->signal(SIGTERM);  // an ended child is fine: the stop is already done
}

Status managedProcess::wait() {
    std::shared_ptr<ProcessHandle> current;
    {
        std::lock_guard lock(mu);
        current = cmd;
    }
    if (!current) {
        return {};
    }
    return current->wait();
}

}  // namespace ovra
