// The start-up check of the kernel: what the probe's reports (process/kernel_probe.h) mean.
//
// The floor: every pidfd call the launcher makes, tried on a pidfd of the probe's own.
// pidfd_open came in 5.3, pidfd_send_signal in 5.1, a pidfd from the clone (CLONE_PIDFD) in 5.2,
// and waitid with P_PIDFD in 5.4; on an older kernel waitid fails with EINVAL instead of finding
// no child. Without them a signal or a wait could reach a process that reused an instance's pid.
// The launcher makes none of them before the probe has: a call refused with an errno is named
// with that errno, and a probe that died of SIGSYS at a call (a seccomp filter's kill, systemd's
// default action for a call missing from SystemCallFilter=) has the call named with the filter,
// where the launcher itself would have died without a line. EMFILE and ENFILE are the
// descriptor limits, not the kernel, and are named as such.
//
// The start path: close_range works where the probe lived through it without an error; before
// 5.16, the children share the launcher's memory only where the probe lived through a core dump
// in its own memory, which is as dumpable as the launcher's: not at all, after
// spareLauncherFromChildDumps, where do_coredump() leaves the memory's other users alone. A
// probe killed at close_range leaves the table copied, as one refused.
//
// A probe that cannot run (its allocation or clone refused: ENOMEM, EAGAIN at a process limit),
// that gives no answer within its limit, or that dies of anything but SIGSYS before the floor is
// settled leaves the floor to the launcher's own calls, as without a probe, and the start path
// as missing: the slower ways of starting a child then serve. A probe's pipe refused with EMFILE
// or ENFILE is the descriptor limit, which the run could not live with either, and ends the
// start-up.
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
#include "process/pidfd.h"
#include "process/raw_syscall.h"

namespace ovra {
namespace {

struct FloorCall {
    ProbeStep step;
    const char* name;
};

constexpr std::array<FloorCall, 3> kFloor = {{
    {ProbeStep::pidfdOpen, "pidfd_open"},
    {ProbeStep::pidfdSendSignal, "pidfd_send_signal"},
    {ProbeStep::waitidPidfd, "waitid(P_PIDFD)"},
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
    return Error(e.text() + " (the launcher needs Linux 5.4 or later, with this call allowed)");
}

Error killed(const char* call) {
    return Error(std::string(call) +
                 ": killed by a seccomp filter (SIGSYS); the launcher needs this call allowed");
}

/// The floor tried by the launcher itself, where no probe answered.
Status checkFloorHere() {
    UniqueFd self(::pidfd_open(::getpid(), 0));
    if (!self.valid()) {
        return refused("pidfd_open", errno);
    }
    if (::pidfd_send_signal(self.get(), 0, nullptr, 0) != 0) {
        return refused("pidfd_send_signal", errno);
    }
    siginfo_t info{};
    if (const int err = reapPidfd(self.get(), info, WEXITED | WNOHANG); err != ECHILD) {
        return refused("waitid(P_PIDFD)", err != 0 ? err : EINVAL);
    }
    return {};
}

enum class Floor { holds, unsettled };

/// The floor as the probe found it: an error, holds, or unsettled (the probe did not get
/// through it, and was not killed by a filter at one of its calls).
Result<Floor> floorFound(const ProbeRun& run) {
    const bool diedOfSigsys =
        !run.timedOut && WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSYS;
    for (const FloorCall& call : kFloor) {
        const ProbeStepReport& s = run[call.step];
        if (s.ended && s.err != 0) {
            return refused(call.name, s.err);
        }
        if (!s.ended) {
            if (s.begun && diedOfSigsys) {
                return killed(call.name);
            }
            return Floor::unsettled;
        }
    }
    return Floor::holds;
}

/// Whether a dump kills every process sharing the dumper's memory: before 5.16.
bool dumpTakesMemoryUsers() {
    return kernelBefore(5, 16);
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
    const ProbeRun run = runProbe(dumpKills);
    if (run.failedCall != nullptr && (run.failedErr == EMFILE || run.failedErr == ENFILE)) {
        return refused(run.failedCall, run.failedErr);
    }
    Result<Floor> floor = floorFound(run);
    if (!floor) {
        return std::move(floor).takeError();
    }
    StartPath path;
    if (floor.value() == Floor::unsettled) {
        if (Status st = checkFloorHere(); !st) {
            return std::move(st).takeError();
        }
        path.shareTable = false;
        path.shareMemory = !dumpKills;
        return path;
    }
    const ProbeStepReport& closeRange = run[ProbeStep::closeRange];
    const ProbeStepReport& dump = run[ProbeStep::coreDump];
    path.shareTable = closeRange.ended && closeRange.err == 0;
    path.shareMemory = !dumpKills || (dump.ended && dump.err == 0);
    return path;
}

}  // namespace ovra
