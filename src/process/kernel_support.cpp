// The start-up check of the kernel: what the probe's reports (process/kernel_probe.h) mean.
//
// The floor, Linux 3.10: the calls every run makes that are newer than the oldest kernels
// glibc runs on (epoll_create1, timerfd_create, signalfd4, eventfd2, from 2.6.25 and 2.6.27).
// A call refused with an errno is named with that errno, and a probe that died of SIGSYS at a
// call (a seccomp filter's kill, systemd's default action for a call missing from
// SystemCallFilter=) has the call named with the filter, where the launcher itself would have
// died without a line. EMFILE and ENFILE are the descriptor limits, not the kernel, and are
// named as such.
//
// The pidfds: the launcher holds its children through pidfds where every pidfd call it makes
// works: pidfd_open (5.3), pidfd_send_signal (5.1), waitid with P_PIDFD (5.4; EINVAL before)
// and a pidfd from the clone (CLONE_PIDFD, 5.2). Where one is missing, refused or killed, it
// holds them by pid instead (StartPath::pidfds), which is as safe for its own children
// (process/pidfd.h). The decision comes from pidfd_open and the calls after it, not from the
// clone alone: before 5.2 the clone ignores CLONE_PIDFD, giving neither a pidfd nor an error.
// A probe killed at a pidfd call is run once more without them, for the start path's answers.
//
// The start path: close_range works where the probe lived through it without an error; before
// 5.16, the children share the launcher's memory only where the probe lived through a core dump
// in its own memory, which is as dumpable as the launcher's: not at all, after
// spareLauncherFromChildDumps, where do_coredump() leaves the memory's other users alone. A
// probe killed at close_range leaves the table copied, as one refused.
//
// A probe that cannot run (its allocation or clone refused: ENOMEM, EAGAIN at a process limit),
// that gives no answer within its limit, or that dies of anything but SIGSYS before its answers
// are in leaves the floor to the launcher's own calls, as without a probe, and every faster way
// as missing: the children are held by pid and get copies of the launcher's table (and, before
// 5.16, of its memory). A probe's pipe refused with EMFILE or ENFILE is the descriptor limit,
// which the run could not live with either, and ends the start-up.
#include "process/kernel_support.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/unique_fd.h"
#include "process/kernel_probe.h"
#include "process/raw_syscall.h"

namespace ovra {
namespace {

struct ProbeCall {
    ProbeStep step;
    const char* name;
};

constexpr std::array<ProbeCall, 4> kFloor = {{
    {ProbeStep::epollCreate1, "epoll_create1"},
    {ProbeStep::timerfdCreate, "timerfd_create"},
    {ProbeStep::signalfd4, "signalfd4"},
    {ProbeStep::eventfd2, "eventfd2"},
}};

constexpr std::array<ProbeCall, 4> kPidfdCalls = {{
    {ProbeStep::pidfdOpen, "pidfd_open"},
    {ProbeStep::pidfdSendSignal, "pidfd_send_signal"},
    {ProbeStep::waitidPidfd, "waitid(P_PIDFD)"},
    {ProbeStep::clonePidfd, "clone(CLONE_PIDFD)"},
}};

/// Whether the running kernel's release is older than `major`.`minor`; an unreadable release
/// counts as older.
bool kernelBefore(long major, long minor) {
    utsname u{};
    if (::uname(&u) != 0) {
        return true;
    }
    char* end = nullptr;
    const long ma = std::strtol(u.release, &end, 10);
    const long mi = *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
    return ma < major || (ma == major && mi < minor);
}

/// The descriptor limits, which no kernel lifts.
bool atLimit(int err) {
    return err == EMFILE || err == ENFILE;
}

/// `call` failed with `err`: the limit it ran into, or else the floor.
Error refused(const char* call, int err) {
    const Error e = Error::fromErrno(call, err);
    if (err == EMFILE) {
        return Error(e.text() +
                     " (the descriptor limit, ulimit -n or LimitNOFILE=, is too low for the "
                     "launcher)");
    }
    if (err == ENFILE) {
        return Error(e.text() + " (the system's limit on open files, fs.file-max, is reached)");
    }
    return Error(e.text() + " (the launcher needs Linux 3.10 or later, with this call allowed)");
}

Error killed(const char* call) {
    return Error(std::string(call) +
                 ": killed by a seccomp filter (SIGSYS); the launcher needs this call allowed");
}

bool diedOfSigsys(const ProbeRun& run) {
    return !run.timedOut && WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSYS;
}

/// Where a probe's calls got to.
enum class Found { work, missing, killedAt, unsettled };

struct CallsFound {
    Found found = Found::work;
    const ProbeCall* call = nullptr;  // the first that did not work
    int err = 0;                      // its errno, when missing
};

template <std::size_t N>
CallsFound callsFound(const ProbeRun& run, const std::array<ProbeCall, N>& calls) {
    for (const ProbeCall& call : calls) {
        const ProbeStepReport& s = run[call.step];
        if (s.ended && s.err != 0) {
            return {Found::missing, &call, s.err};
        }
        if (!s.ended) {
            return {s.begun && diedOfSigsys(run) ? Found::killedAt : Found::unsettled, &call};
        }
    }
    return {};
}

/// The floor as the probe found it: an error, or whether it holds (false: unsettled, left to
/// the launcher's own calls).
Result<bool> floorHolds(const ProbeRun& run) {
    const CallsFound f = callsFound(run, kFloor);
    switch (f.found) {
        case Found::missing:
            return refused(f.call->name, f.err);
        case Found::killedAt:
            return killed(f.call->name);
        case Found::unsettled:
            return false;
        case Found::work:
            break;
    }
    return true;
}

/// Whether a dump kills every process sharing the dumper's memory: before 5.16.
bool dumpTakesMemoryUsers() {
    return kernelBefore(5, 16);
}

bool worked(const ProbeStepReport& s) {
    return s.ended && s.err == 0;
}

/// Whether the probe died of a filter's kill at `step`.
bool killedAt(const ProbeRun& run, ProbeStep step) {
    return run[step].begun && !run[step].ended && diedOfSigsys(run);
}

/// Every faster way missing: what serves where the probe could not tell.
StartPath slowestPath(bool dumpKills) {
    StartPath path;
    path.shareTable = false;
    path.shareMemory = !dumpKills;
    path.pidfds = false;
    return path;
}

}  // namespace

bool spareLauncherFromChildDumps() {
    return dumpTakesMemoryUsers() && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

Result<StartPath> checkKernel() {
    if (OVRA_UNDER_VALGRIND()) {
        // valgrind stands between the launcher and the kernel, and knows fewer calls; its own
        // way of starting a child is taken in any case.
        return StartPath{};
    }
    const bool dumpKills = dumpTakesMemoryUsers();
    ProbeAsk ask{true, true, dumpKills};
    ProbeRun run = runProbe(ask);
    if (run.failedCall != nullptr && atLimit(run.failedErr)) {
        return refused(run.failedCall, run.failedErr);
    }
    Result<bool> floor = floorHolds(run);
    if (!floor) {
        return std::move(floor).takeError();
    }
    if (!floor.value()) {
        return slowestPath(dumpKills);
    }
    const CallsFound pidfds = callsFound(run, kPidfdCalls);
    if (pidfds.found == Found::missing && atLimit(pidfds.err)) {
        return refused(pidfds.call->name, pidfds.err);
    }
    if (pidfds.found == Found::killedAt) {
        ask.pidfds = false;
        run = runProbe(ask);  // for what the kill kept it from
    } else if (pidfds.found == Found::unsettled) {
        return slowestPath(dumpKills);
    }
    StartPath path;
    path.pidfds = pidfds.found == Found::work;
    path.shareTable = worked(run[ProbeStep::closeRange]);
    if (ask.dump && killedAt(run, ProbeStep::closeRange)) {
        ask.closeRange = false;
        run = runProbe(ask);  // for the dump that the kill kept it from
    }
    path.shareMemory = !dumpKills || worked(run[ProbeStep::coreDump]);
    return path;
}

}  // namespace ovra
