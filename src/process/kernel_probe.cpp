// The probe process. It is cloned without CLONE_VM or CLONE_FILES: a copy of the launcher's
// memory and descriptor table, so nothing it does reaches the launcher. Cloned from a process
// that may already run other threads, it makes only raw system calls (process/raw_syscall.h).
//
// What it does, in order:
// 1. RLIMIT_CORE to 1, before any call a filter may kill: a seccomp kill is a core-dumping
//    SIGSYS, and at 1 the kernel writes no core file and starts no core_pattern pipe
//    (systemd-coredump, apport), so a kill leaves no false crash report. Where the hard limit is
//    0 and cannot be raised to 1 (a core_pattern pipe is started at any limit but 1), the probe
//    makes itself not dumpable instead, which the kernel checks before any dump.
// 2. The floor's calls, each descriptor closed at once, stopping at the first that fails.
// 3. When asked, the pidfd calls on a pidfd of its own, and a clone with CLONE_PIDFD, leaving
//    them at the first that fails.
// 4. close_range(~0, ~0, CLOSE_RANGE_UNSHARE), which closes nothing: ENOSYS before 5.9, EPERM
//    or ENOSYS under an older container profile, a kill under a filter that does not know it.
// 5. Only when asked (a kernel before 5.16), whether a process that dumps core takes the other
//    processes sharing its memory with it (upstream "coredump: Limit coredumps to a single
//    thread group"): it clones a child into its own memory, lets it die of SIGSYS with
//    RLIMIT_CORE at 1 (no core is written), and reports whether it lived on. The answer holds
//    for the launcher where the probe's memory is as dumpable as the launcher's: dumpable, or
//    not dumpable as the launcher made itself before 5.16 (process/kernel_support.h), where the
//    child's dump returns before it reaches the probe. A probe that made itself not dumpable in
//    step 1 while the launcher is dumpable cannot tell, and skips this.
//
// A filter that kills on a pidfd call ends the probe before steps 4 and 5, and one that kills on
// close_range before step 5; the launcher then runs it again without those calls
// (process/kernel_support.cpp).
//
// Before and after each call it writes a 4-byte record on a pipe, which a pipe takes whole; the
// launcher reads them until the pipe's end of file, which comes when the probe (and its child)
// have ended.
#include "process/kernel_probe.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "common/unique_fd.h"
#include "process/raw_syscall.h"

namespace ovra {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kProbeStackSize = std::size_t{16} * 1024;
constexpr auto kProbeLimit = std::chrono::milliseconds(2000);
constexpr long kPidfdIdType = 3;  // the kernel's P_PIDFD, which glibc 2.36 does not name

struct Probe {
    int reportFd = -1;
    ProbeAsk ask;
    alignas(16) unsigned char dumperStack[kProbeStackSize];
    alignas(16) unsigned char stack[kProbeStackSize];
};

/// One report: a step begun, or ended with its errno (0: what the launcher needs).
struct Record {
    std::uint8_t step;
    std::uint8_t ended;
    std::uint16_t err;
};
static_assert(sizeof(Record) == 4);

OVRA_CHILD_CODE void report(const Probe& p, ProbeStep step, bool ended, long err) {
    const Record r{static_cast<std::uint8_t>(step), static_cast<std::uint8_t>(ended ? 1 : 0),
                   static_cast<std::uint16_t>(err)};
    (void)sys(SYS_write, p.reportFd, reinterpret_cast<long>(&r), sizeof r);
}

OVRA_CHILD_CODE void reportBegun(const Probe& p, ProbeStep step) {
    report(p, step, false, 0);
}

/// Reports `step` ended with `err`, and gives `err`.
OVRA_CHILD_CODE long reportEnded(const Probe& p, ProbeStep step, long err) {
    report(p, step, true, err);
    return err;
}

OVRA_CHILD_CODE long errOf(long ret) {
    return ret < 0 ? -ret : 0;
}

/// Makes one floor call that gives a descriptor, which is closed at once; its errno, or 0.
OVRA_CHILD_CODE long tryOpen(const Probe& p, ProbeStep step, long n, long a, long b = 0, long c = 0,
                             long d = 0) {
    reportBegun(p, step);
    const long fd = sys(n, a, b, c, d);
    if (fd >= 0) {
        (void)sys(SYS_close, fd);
    }
    return reportEnded(p, step, errOf(fd));
}

/// The floor's calls; false after the first that fails.
OVRA_CHILD_CODE bool tryFloor(const Probe& p) {
    const std::uint64_t noSignals = 0;
    return tryOpen(p, ProbeStep::epollCreate1, SYS_epoll_create1, EPOLL_CLOEXEC) == 0 &&
           tryOpen(p, ProbeStep::timerfdCreate, SYS_timerfd_create, CLOCK_MONOTONIC,
                   TFD_CLOEXEC | TFD_NONBLOCK) == 0 &&
           tryOpen(p, ProbeStep::signalfd4, SYS_signalfd4, -1, reinterpret_cast<long>(&noSignals),
                   sizeof noSignals, SFD_CLOEXEC | SFD_NONBLOCK) == 0 &&
           tryOpen(p, ProbeStep::eventfd2, SYS_eventfd2, 0, EFD_CLOEXEC) == 0;
}

OVRA_CHILD_CODE int exitAtOnce(void*) {
    return 0;
}

/// 0 when a clone with CLONE_PIDFD gives a pidfd; before 5.2 the flag is ignored, and the
/// pidfd never comes. The child ends at once and is reaped by its pid.
OVRA_CHILD_CODE long cloneGivesPidfd(const Probe& p) {
    int pidfd = -1;
    const long child =
        OVRA_CLONE(exitAtOnce, const_cast<unsigned char*>(p.dumperStack) + sizeof p.dumperStack,
                   CLONE_PIDFD | SIGCHLD, nullptr, &pidfd);
    if (child < 0) {
        return ECHILD;  // errno is not the probe's own to read: any failure is one
    }
    int status = 0;
    while (sys(SYS_wait4, child, reinterpret_cast<long>(&status), 0, 0) == -EINTR) {
    }
    if (pidfd < 0) {
        return EINVAL;
    }
    (void)sys(SYS_close, pidfd);
    return 0;
}

/// The pidfd calls, on a pidfd of the probe's own, then the clone's; stops at the first that
/// fails.
OVRA_CHILD_CODE void tryPidfds(const Probe& p) {
    reportBegun(p, ProbeStep::pidfdOpen);
    const long self = sys(SYS_pidfd_open, sys(SYS_getpid), 0);
    if (reportEnded(p, ProbeStep::pidfdOpen, errOf(self)) != 0) {
        return;
    }
    reportBegun(p, ProbeStep::pidfdSendSignal);
    const long sent = sys(SYS_pidfd_send_signal, self, 0, 0, 0);
    if (reportEnded(p, ProbeStep::pidfdSendSignal, errOf(sent)) != 0) {
        return;
    }
    reportBegun(p, ProbeStep::waitidPidfd);
    alignas(8) unsigned char info[sizeof(siginfo_t)];  // a wait that finds no child leaves it
    const long waited =
        sys(SYS_waitid, kPidfdIdType, self, reinterpret_cast<long>(info), WEXITED | WNOHANG, 0);
    (void)sys(SYS_close, self);
    // The probe is no child of its own: ECHILD. A kernel before 5.4 knows no P_PIDFD and fails
    // with EINVAL; a success would be as wrong.
    const long err = waited == -ECHILD ? 0 : (waited < 0 ? -waited : EINVAL);
    if (reportEnded(p, ProbeStep::waitidPidfd, err) != 0) {
        return;
    }
    reportBegun(p, ProbeStep::clonePidfd);
    (void)reportEnded(p, ProbeStep::clonePidfd, cloneGivesPidfd(p));
}

OVRA_CHILD_CODE int dumperMain(void*) {
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        std::uint64_t mask;
    } dfl{SIG_DFL, 0, nullptr, 0};
    const std::uint64_t sigsys = std::uint64_t{1} << (SIGSYS - 1);
    (void)sys(SYS_rt_sigaction, SIGSYS, reinterpret_cast<long>(&dfl), 0, 8);
    (void)sys(SYS_rt_sigprocmask, SIG_UNBLOCK, reinterpret_cast<long>(&sigsys), 0, 8);
    (void)sys(SYS_kill, sys(SYS_getpid), SIGSYS);
    return 0;
}

/// 0 when the probe lives on after a child of its memory died of SIGSYS; else nonzero.
OVRA_CHILD_CODE long liveThroughDump(const Probe& p) {
    const long dumper =
        OVRA_CLONE(dumperMain, const_cast<unsigned char*>(p.dumperStack) + sizeof p.dumperStack,
                   CLONE_VM | SIGCHLD, nullptr);
    if (dumper < 0) {
        return ECHILD;
    }
    int status = 0;
    while (sys(SYS_wait4, dumper, reinterpret_cast<long>(&status), 0, 0) == -EINTR) {
    }
    // Only a dumper that died of its SIGSYS shows anything: else the answer stays unknown.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS ? 0 : ECHILD;
}

OVRA_CHILD_CODE int probeMain(void* arg) {
    const auto* p = static_cast<const Probe*>(arg);
    // The launcher's dumpability, which the probe's copy of its memory was made with.
    const bool launcherDumpable = sys(SYS_prctl, PR_GET_DUMPABLE) != 0;
    const rlimit one{1, 1};
    const bool limited = sys(SYS_prlimit64, 0, RLIMIT_CORE, reinterpret_cast<long>(&one), 0) == 0;
    if (!limited) {
        (void)sys(SYS_prctl, PR_SET_DUMPABLE, 0);
    }
    if (!tryFloor(*p)) {
        return 0;
    }
    if (p->ask.pidfds) {
        tryPidfds(*p);
    }
    if (p->ask.closeRange) {
        reportBegun(*p, ProbeStep::closeRange);
        const long closed = sys(SYS_close_range, ~0U, ~0U, CLOSE_RANGE_UNSHARE);
        (void)reportEnded(*p, ProbeStep::closeRange, errOf(closed));
    }
    if (p->ask.dump && (limited || !launcherDumpable)) {
        reportBegun(*p, ProbeStep::coreDump);
        (void)reportEnded(*p, ProbeStep::coreDump, liveThroughDump(*p));
    }
    return 0;
}

/// Reads what `fd` holds into `into` until its end of file (true) or `deadline` (false).
bool readUntilEnd(int fd, Clock::time_point deadline, std::vector<unsigned char>& into) {
    for (;;) {
        unsigned char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.insert(into.end(), buf, buf + n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return true;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd pfd{fd, POLLIN, 0};
        (void)::poll(&pfd, 1, static_cast<int>(left.count()));  // EINTR: read again
    }
}

void takeRecords(const std::vector<unsigned char>& bytes, ProbeRun& run) {
    for (std::size_t at = 0; at + sizeof(Record) <= bytes.size(); at += sizeof(Record)) {
        Record r{};
        std::copy_n(bytes.data() + at, sizeof r, reinterpret_cast<unsigned char*>(&r));
        if (r.step >= kProbeSteps) {
            continue;
        }
        ProbeStepReport& s = run.steps[r.step];
        s.begun = true;
        if (r.ended != 0) {
            s.ended = true;
            s.err = r.err;
        }
    }
}

}  // namespace

ProbeRun runProbe(ProbeAsk ask) {
    ProbeRun run;
    std::unique_ptr<Probe> p(new (std::nothrow) Probe);
    if (p == nullptr) {
        run.failedCall = "allocate the probe";
        run.failedErr = ENOMEM;
        return run;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        run.failedCall = "pipe2";
        run.failedErr = errno;
        return run;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    p->reportFd = writeEnd.get();
    p->ask = ask;
    // The launcher's own clone: a filter that kills on clone kills the launcher here, with no
    // line. Without clone no instance could start either; systemd's @system-service allows it.
    const int pid = OVRA_CLONE(probeMain, p->stack + sizeof p->stack, SIGCHLD, p.get());
    const int cloneErr = errno;
    writeEnd.reset();
    if (pid < 0) {
        run.failedCall = "clone";
        run.failedErr = cloneErr;
        return run;
    }
    std::vector<unsigned char> bytes;
    if (!readUntilEnd(readEnd.get(), Clock::now() + kProbeLimit, bytes)) {
        run.timedOut = true;
        (void)::kill(pid, SIGKILL);  // an unreaped child: its pid names no other process
        (void)readUntilEnd(readEnd.get(), Clock::now(), bytes);
    }
    while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    takeRecords(bytes, run);
    return run;
}

}  // namespace ovra
