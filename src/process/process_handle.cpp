// A started child, held by the pidfd it was created with (see spawn.cpp). A pidfd names one
// process for good: once that process has been reaped, a signal sent through it fails with
// ESRCH instead of reaching whoever reused the pid.
#include "process/process_handle.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "process/pidfd.h"
#include "process/spawn.h"

namespace ovra {
namespace {

Status checkArguments(const std::vector<std::string>& cmdLine) {
    if (cmdLine.empty()) {
        return Error("empty command line");
    }
    for (std::size_t i = 0; i < cmdLine.size(); ++i) {
        if (cmdLine[i].find('\0') != std::string::npos) {
            return Error("argument " + std::to_string(i) + " contains a NUL byte");
        }
    }
    return {};
}

/// Waits on the child's own pidfd, which becomes readable when it ends. Waiting there rather
/// than in waitid keeps each supervisor off the queue that every child's end wakes in full.
Status awaitEnd(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) {
            return Error::fromErrno("wait", errno);
        }
    }
    return {};
}

std::string signalName(int sig) {
    const char* d = sigdescr_np(sig);
    std::string name = d ? d : "signal " + std::to_string(sig);
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

}  // namespace

void ProcessHandle::KillChild::operator()() const noexcept {
    ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
}

ProcessHandle::ProcessHandle(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

Result<std::shared_ptr<ProcessHandle>> ProcessHandle::start(const std::vector<std::string>& cmdLine,
                                                            const RunContext& ctx,
                                                            Binding binding) {
    if (Status bad = checkArguments(cmdLine); !bad) {
        return std::move(bad).takeError();
    }
    if (ctx.cancelled()) {
        return Error("context canceled");
    }
    Result<SpawnedChild> child = spawnChild(cmdLine);
    if (!child) {
        return std::move(child).takeError();
    }
    std::shared_ptr<ProcessHandle> h(
        new ProcessHandle(child.value().pid, std::move(child.value().pidfd)));
    if (binding == Binding::killOnCancel) {
        // Runs at once, killing the child, when ctx was cancelled since the check above.
        h->killOnCancel_.emplace(ctx.token(), KillChild{h->pidfd_.get()});
    }
    return h;
}

Status ProcessHandle::wait() {
    if (waitCalled_.exchange(true)) {
        return Error("wait already called");
    }
    if (Status err = awaitEnd(pidfd_.get()); !err) {
        return err;
    }
    siginfo_t info{};
    if (int err = reapPidfd(pidfd_.get(), info); err != 0) {
        return Error::fromErrno("wait", err);
    }
    if (info.si_code == CLD_EXITED && info.si_status == 0) {
        return {};
    }
    return Error(describeExit(info.si_code, info.si_status));
}

Status ProcessHandle::signal(int sig) {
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
