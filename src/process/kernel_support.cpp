// The start-up checks of the kernel.
//
// The floor: every pidfd call the launcher makes, tried on a pidfd of its own. pidfd_open came
// in 5.3, pidfd_send_signal in 5.1, a pidfd from the clone (CLONE_PIDFD) in 5.2, and waitid
// with P_PIDFD in 5.4; on an older kernel waitid fails with EINVAL instead of finding no child.
// Without them a signal or a wait could reach a process that reused an instance's pid.
//
// The probe process, a plain copy of the launcher cloned without shared memory or descriptors,
// answers what is better found by trying than by a version number, since a seccomp filter can
// refuse any call and a distribution kernel can carry a later change:
// - close_range(~0, ~0, CLOSE_RANGE_UNSHARE) closes nothing; it fails with ENOSYS before 5.9,
//   with EPERM or ENOSYS under an older container profile, and under systemd's
//   SystemCallFilter= it may kill the caller with SIGSYS. The probe reports the outcome as one
//   byte on a pipe.
// - Before 5.16 a process that dumps core kills every process sharing its memory, not only its
//   own threads (upstream "coredump: Limit coredumps to a single thread group"). The probe clones
//   a child into its own memory, lets it die of SIGSYS with RLIMIT_CORE at 1 (no core is written,
//   and a core_pattern pipe is not started), and reports a second byte if it lives on. From 5.16
//   on, the kernel's code settles it and the probe does not try.
// A probe that cannot be cloned, or that gives no answer within its limit, leaves both as
// missing: the slower ways of starting a child then serve.
#include "process/kernel_support.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "common/unique_fd.h"
#include "process/pidfd.h"
#include "process/raw_syscall.h"

namespace ovra {
namespace {

constexpr std::size_t kProbeStackSize = std::size_t{16} * 1024;
constexpr int kProbeLimitMs = 2000;
constexpr unsigned char kCloseRangeWorks = 'c';
constexpr unsigned char kCloseRangeFails = 'n';
constexpr unsigned char kSurvivedDump = 's';

struct Probe {
    int reportFd = -1;
    bool tryDump = false;
    alignas(16) unsigned char dumperStack[kProbeStackSize];
    alignas(16) unsigned char stack[kProbeStackSize];
};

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

OVRA_CHILD_CODE void probeReport(const Probe& p, unsigned char byte) {
    (void)sys(SYS_write, p.reportFd, reinterpret_cast<long>(&byte), 1);
}

OVRA_CHILD_CODE int probeMain(void* arg) {
    const auto* p = static_cast<const Probe*>(arg);
    const bool closeRange = sys(SYS_close_range, ~0U, ~0U, CLOSE_RANGE_UNSHARE) == 0;
    probeReport(*p, closeRange ? kCloseRangeWorks : kCloseRangeFails);
    if (!p->tryDump) {
        return 0;
    }
    const rlimit one{1, 1};
    (void)sys(SYS_prlimit64, 0, RLIMIT_CORE, reinterpret_cast<long>(&one));
    const long dumper =
        OVRA_CLONE(dumperMain, const_cast<unsigned char*>(p->dumperStack) + sizeof p->dumperStack,
                   CLONE_VM | SIGCHLD, nullptr);
    if (dumper < 0) {
        return 1;
    }
    int status = 0;
    while (sys(SYS_wait4, dumper, reinterpret_cast<long>(&status), 0, 0) == -EINTR) {
    }
    // Only a dumper that died of its SIGSYS shows anything: else the answer stays unknown.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) {
        probeReport(*p, kSurvivedDump);
    }
    return 0;
}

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

Error belowFloor(const char* call, int err) {
    Error e = Error::fromErrno(call, err);
    return Error(e.text() + " (the launcher needs Linux 5.4 or later, with this call allowed)");
}

struct ProbeAnswer {
    bool closeRange = false;
    bool survivedDump = false;
};

/// Waits up to the probe's limit for it to end, then reaps it; kills it first if it has not.
void endProbe(int pidfd) {
    pollfd pfd{pidfd, POLLIN, 0};
    int n;
    while ((n = ::poll(&pfd, 1, kProbeLimitMs)) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
        (void)::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
    }
    siginfo_t info{};
    (void)reapPidfd(pidfd, info);
}

ProbeAnswer runProbe(bool tryDump) {
    ProbeAnswer answer;
    std::unique_ptr<Probe> p(new (std::nothrow) Probe);
    int ends[2];
    if (p == nullptr || ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return answer;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    p->reportFd = writeEnd.get();
    p->tryDump = tryDump;
    int pidfd = -1;
    const int pid =
        OVRA_CLONE(probeMain, p->stack + sizeof p->stack, CLONE_PIDFD | SIGCHLD, p.get(), &pidfd);
    writeEnd.reset();
    if (pid < 0) {
        return answer;
    }
    UniqueFd probe(pidfd);
    endProbe(probe.get());
    unsigned char bytes[2] = {};
    const ssize_t n = ::read(readEnd.get(), bytes, sizeof bytes);
    answer.closeRange = n >= 1 && bytes[0] == kCloseRangeWorks;
    answer.survivedDump = n >= 2 && bytes[1] == kSurvivedDump;
    return answer;
}

}  // namespace

Status checkKernelFloor() {
    if (OVRA_UNDER_VALGRIND()) {
        return {};  // valgrind stands between the launcher and the kernel, and knows fewer calls
    }
    UniqueFd self(::pidfd_open(::getpid(), 0));
    if (!self.valid()) {
        return belowFloor("pidfd_open", errno);
    }
    if (::pidfd_send_signal(self.get(), 0, nullptr, 0) != 0) {
        return belowFloor("pidfd_send_signal", errno);
    }
    siginfo_t info{};
    if (const int err = reapPidfd(self.get(), info, WEXITED | WNOHANG); err != ECHILD) {
        return belowFloor("waitid(P_PIDFD)", err != 0 ? err : EINVAL);
    }
    return {};
}

StartPath probeStartPath() {
    StartPath path;
    if (OVRA_UNDER_VALGRIND()) {
        return path;  // valgrind's own way of starting a child is taken in any case
    }
    const bool dumpTakesMemoryUsers = kernelBefore(5, 16);
    const ProbeAnswer answer = runProbe(dumpTakesMemoryUsers);
    path.shareTable = answer.closeRange;
    path.shareMemory = !dumpTakesMemoryUsers || answer.survivedDump;
    return path;
}

}  // namespace ovra
