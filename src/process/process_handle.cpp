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
    : pid_(child.pid), pidfd_(std::move(child.pidfd)), endedEarly_(child.ended) {}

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
    if (endedEarly_) {
        // Reaped while its start was in flight.
        info.si_pid = pid_;
        info.si_code = endedEarly_->code;
        info.si_status = endedEarly_->status;
    } else if (int err = reapPidfd(pidfd_.get(), info, flags); err != 0) {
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
    if (waited_) {
        return Error("process already finished");
    }
    if (::pidfd_send_signal(pidfd_.get(), sig, nullptr, 0) == 0) {
        return {};
    }
    if (errno == ESRCH) {
        return Error("process already finished");
    }
    return Error::fromErrno("signal", errno);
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
