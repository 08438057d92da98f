#include "process/process_handle.h"

#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "process/pidfd.h"

namespace ovra {
namespace {

std::string signalName(int sig) {
    const char* d = sigdescr_np(sig);
    std::string name = d ? d : "signal " + std::to_string(sig);
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

}  // namespace

ProcessHandle::ProcessHandle(SpawnedChild child)
    : pid_(child.pid), pidfd_(std::move(child.pidfd)), ended_(child.ended) {}

Status ProcessHandle::wait() {
    std::optional<Status> outcome = reap(WEXITED);
    return outcome ? std::move(*outcome) : Status(Error("wait: child still running"));
}

std::optional<Status> ProcessHandle::tryWait() {
    return reap(WEXITED | WNOHANG);
}

std::optional<Status> ProcessHandle::reap(int flags) {
    // Only the one waiter reaps and closes, so the pidfd is read here without the lock, and
    // the wait itself blocks without it.
    if (waited()) {
        return Status(Error("wait already called"));
    }
    siginfo_t info{};
    if (ended_) {
        // Reaped while its start was in flight, or elsewhere.
        info.si_pid = pid_;
        info.si_code = ended_->code;
        info.si_status = ended_->status;
    } else if (int err = reapChild(pid_, pidfd_.get(), info, flags); err != 0) {
        // ECHILD: nothing is left to reap (someone else did). Any other failure leaves the
        // child unreaped, for the caller to try again.
        if (err == ECHILD) {
            markReaped();
        }
        return Status(Error::fromErrno("wait", err));
    }
    if (info.si_pid == 0) {
        return std::nullopt;  // WNOHANG, and it still runs
    }
    markReaped();
    if (info.si_code == CLD_EXITED && info.si_status == 0) {
        return Status();
    }
    return Status(Error(describeExit(info.si_code, info.si_status)));
}

void ProcessHandle::markReaped() {
    std::lock_guard lock(mu_);
    waited_ = true;
    pidfd_.reset();  // nothing more to tell, and no signal may go through it
}

Status ProcessHandle::signal(int sig) const {
    std::lock_guard lock(mu_);
    if (waited_ || ended_) {
        return Error("process already finished");
    }
    const int err = signalChild(pid_, pidfd_.get(), sig);
    if (err == 0) {
        return {};
    }
    if (err == ESRCH) {
        return Error("process already finished");
    }
    return Error::fromErrno("signal", err);
}

void ProcessHandle::takeEnd(ChildEnd end) {
    std::lock_guard lock(mu_);
    if (!waited_ && !ended_) {
        ended_ = end;
    }
}

std::string describeExit(int code, int status) {
    switch (code) {
        case CLD_EXITED:
            return "exit status " + std::to_string(status);
        case CLD_KILLED:
            return "signal: " + signalName(status);
        case CLD_DUMPED:
            return "signal: " + signalName(status) + " (core dumped)";
        default:
            return "unknown end (code " + std::to_string(code) + ")";
    }
}

}  // namespace ovra
