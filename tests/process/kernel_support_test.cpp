// The start-up check of the kernel, each case run in a forked copy of the test under seccomp
// filters that make a call fail as an older kernel or a stricter profile would, or kill its
// caller as a service manager's filter does, or under a descriptor limit. A filter cannot be
// removed once set, hence the fork.
#include "process/kernel_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "process/kernel_probe.h"
#include "process/spawn.h"
#include "process/spawn_support.h"
#include "support/seccomp_filter.h"
#include "support/temp_dir.h"

namespace ovra {
namespace {

using testing_support::CallRule;
using testing_support::filterOneCall;

struct Filter {
    CallRule call;
    std::uint32_t action;
};

/// Runs `body` in a forked child and gives what it returns, followed by a note when the child
/// did not exit with status 0. The body may move the descriptor its answer goes to, `report`.
std::string inChild(const std::function<std::string(int& report)>& body) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return "pipe2 failed";
    }
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        readEnd.reset();
        int report = writeEnd.get();
        const std::string out = body(report);
        (void)!::write(report, out.data(), out.size());
        ::_exit(0);
    }
    writeEnd.reset();
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        out += " (the check's process ended with status " + std::to_string(status) + ")";
    }
    return out;
}

bool installAll(const std::vector<Filter>& filters) {
    for (const Filter& f : filters) {
        if (testing_support::filterCalls({f.call}, f.action) < 0) {
            return false;
        }
    }
    return true;
}

/// Keeps only 0-2 and `report`, moved to 3, and lets the process open `free` more descriptors.
bool limitDescriptors(int& report, int free) {
    if (::dup2(report, 3) != 3 || ::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
        return false;
    }
    report = 3;
    const rlimit lim{static_cast<rlim_t>(4 + free), static_cast<rlim_t>(4 + free)};
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

struct Case {
    const char* name;
    std::vector<Filter> filters;
    /// The error's text, or "ok" and the start path as "memory table pidfds" flags ("-" when
    /// off).
    std::string found;
    /// When 0 or more: only this many descriptors can be opened beyond 0-2 and the test's own.
    int freeDescriptors = -1;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string checkUnder(const Case& c) {
    return inChild([&](int& report) -> std::string {
        if (c.freeDescriptors >= 0 && !limitDescriptors(report, c.freeDescriptors)) {
            return "cannot limit the descriptors";
        }
        if (!installAll(c.filters)) {
            return "cannot install the filters";
        }
        const Result<StartPath> found = checkKernel();
        if (!found) {
            return found.error().text();
        }
        return std::string("ok") + (found.value().shareMemory ? " memory" : " -") +
               (found.value().shareTable ? " table" : " -") +
               (found.value().pidfds ? " pidfds" : " -");
    });
}

class KernelSupportTest : public testing::TestWithParam<Case> {};

// The test's process survives every filter here: a call that kills is made only by the probe.
TEST_P(KernelSupportTest, FindsWhatTheKernelRefuses) {
    EXPECT_EQ(checkUnder(GetParam()), GetParam().found);
}

const std::uint32_t kEnosys = SECCOMP_RET_ERRNO | ENOSYS;
const std::uint32_t kEperm = SECCOMP_RET_ERRNO | EPERM;
const std::uint32_t kEnfile = SECCOMP_RET_ERRNO | ENFILE;
const std::uint32_t kEmfile = SECCOMP_RET_ERRNO | EMFILE;
const std::uint32_t kEagain = SECCOMP_RET_ERRNO | EAGAIN;
const std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;

std::string belowFloor(const std::string& call, int err) {
    return call + ": " + std::strerror(err) +
           " (the launcher needs Linux 3.10 or later, with this call allowed)";
}

std::string killed(const std::string& call) {
    return call + ": killed by a seccomp filter (SIGSYS); the launcher needs this call allowed";
}

const std::string kDescriptorLimit =
    ": Too many open files (the descriptor limit, ulimit -n or LimitNOFILE=, is too low for the "
    "launcher)";

// Each pidfd call as a kernel without it answers (ENOSYS; EINVAL for waitid's P_PIDFD before
// 5.4, a filter's errno standing in), as a profile refuses it, and as a filter kills on it.
const CallRule kPidfdOpen{SYS_pidfd_open};
const CallRule kPidfdSendSignal{SYS_pidfd_send_signal};
const CallRule kWaitidPidfd{SYS_waitid, CallRule::Arg0::equals, 3};
const CallRule kClonePidfd{SYS_clone, CallRule::Arg0::hasBits, CLONE_PIDFD};

// This machine's kernel is 5.16 or later: children always share the launcher's memory.
INSTANTIATE_TEST_SUITE_P(
    Filters, KernelSupportTest,
    testing::Values(
        Case{"NoFilter", {}, "ok memory table pidfds"},
        Case{"CloseRangeMissing", {{{SYS_close_range}, kEnosys}}, "ok memory - pidfds"},
        Case{"CloseRangeRefused", {{{SYS_close_range}, kEperm}}, "ok memory - pidfds"},
        Case{"CloseRangeKills", {{{SYS_close_range}, kKill}}, "ok memory - pidfds"},
        // Without any one pidfd call, the children are held by pid; a kill at one leaves the
        // start path to a second probe, which finds close_range.
        Case{"PidfdOpenMissing", {{kPidfdOpen, kEnosys}}, "ok memory table -"},
        Case{"PidfdOpenRefused", {{kPidfdOpen, kEperm}}, "ok memory table -"},
        Case{"PidfdOpenKills", {{kPidfdOpen, kKill}}, "ok memory table -"},
        Case{"PidfdSendSignalMissing", {{kPidfdSendSignal, kEnosys}}, "ok memory table -"},
        Case{"PidfdSendSignalRefused", {{kPidfdSendSignal, kEperm}}, "ok memory table -"},
        Case{"PidfdSendSignalKills", {{kPidfdSendSignal, kKill}}, "ok memory table -"},
        Case{"WaitidPidfdMissing",
             {{kWaitidPidfd, SECCOMP_RET_ERRNO | EINVAL}},
             "ok memory table -"},
        Case{"WaitidPidfdRefused", {{kWaitidPidfd, kEperm}}, "ok memory table -"},
        Case{"WaitidPidfdKills", {{kWaitidPidfd, kKill}}, "ok memory table -"},
        Case{"ClonePidfdRefused", {{kClonePidfd, SECCOMP_RET_ERRNO | EINVAL}}, "ok memory table -"},
        Case{"ClonePidfdKills", {{kClonePidfd, kKill}}, "ok memory table -"},
        Case{"PidfdsAndCloseRangeKill",
             {{kPidfdOpen, kKill}, {{SYS_close_range}, kKill}},
             "ok memory - -"},
        // The floor's own calls end the start-up, named.
        Case{"EpollCreate1Missing",
             {{{SYS_epoll_create1}, kEnosys}},
             belowFloor("epoll_create1", ENOSYS)},
        Case{"TimerfdCreateRefused",
             {{{SYS_timerfd_create}, kEperm}},
             belowFloor("timerfd_create", EPERM)},
        Case{"Signalfd4Kills", {{{SYS_signalfd4}, kKill}}, killed("signalfd4")},
        Case{"Eventfd2Missing", {{{SYS_eventfd2}, kEnosys}}, belowFloor("eventfd2", ENOSYS)},
        // The descriptor limits are limits, not the kernel's age, wherever they are met.
        Case{"SystemFileLimit",
             {{kPidfdOpen, kEnfile}},
             "pidfd_open: Too many open files in system (the system's limit on open files, "
             "fs.file-max, is reached)"},
        Case{"PidfdAtTheDescriptorLimit", {{kPidfdOpen, kEmfile}}, "pidfd_open" + kDescriptorLimit},
        // No room for the probe's pipe, or for the floor's descriptors in the probe.
        Case{"NoDescriptorForThePipe", {}, "pipe2" + kDescriptorLimit, 0},
        Case{"NoDescriptorForTheFloor", {}, "epoll_create1" + kDescriptorLimit, 2},
        // Without a probe, the floor is left to the launcher's own calls, and every faster way
        // counts as missing: the children are held by pid, with the table copied.
        Case{"NoProbe", {{{SYS_clone}, kEagain}}, "ok memory - -"}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

// A seccomp kill is a core-dumping SIGSYS: the probe it takes must leave no core file and start
// no crash report. With a core limit above 0 and a writable working directory, a dump would
// show as a file there (a core_pattern of "core") and in any case as WCOREDUMP in the status.
class KernelProbeTest : public testing::TestWithParam<long> {};

TEST_P(KernelProbeTest, KilledProbeDumpsNoCore) {
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    if (core.rlim_max < rlim_t{4096} * 1024) {
        GTEST_SKIP() << "the hard core limit is too low for a core to be dumped";
    }
    const testing_support::TempDir dir;
    const std::string found = inChild([&](int&) -> std::string {
        const rlimit dump{core.rlim_max, core.rlim_max};
        if (::chdir(dir.path().c_str()) != 0 || ::setrlimit(RLIMIT_CORE, &dump) != 0 ||
            filterOneCall(GetParam(), kKill) < 0) {
            return "cannot set the probe up";
        }
        const ProbeRun run = runProbe(ProbeAsk{true, true, false});
        if (!WIFSIGNALED(run.status) || WTERMSIG(run.status) != SIGSYS) {
            return "the probe ended with status " + std::to_string(run.status);
        }
        return WCOREDUMP(run.status) ? "dumped core" : "killed";
    });
    EXPECT_EQ(found, "killed");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a file in the working directory";
}

INSTANTIATE_TEST_SUITE_P(Filters, KernelProbeTest, testing::Values(SYS_close_range, SYS_pidfd_open),
                         [](const testing::TestParamInfo<long>& p) {
                             return p.param == SYS_close_range ? "CloseRange" : "PidfdOpen";
                         });

bool kernelFrom516() {
    utsname u{};
    int major = 0;
    int minor = 0;
    return ::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
           (major > 5 || (major == 5 && minor >= 16));
}

// From 5.16 a dump kills only its own thread group: the launcher stays as dumpable as it was,
// and its children share its memory and table as before.
TEST(SpareLauncherFromChildDumps, LeavesTheLauncherDumpableFrom516) {
    if (!kernelFrom516()) {
        GTEST_SKIP() << "a kernel before 5.16";
    }
    const std::string found = inChild([](int&) -> std::string {
        const bool spared = spareLauncherFromChildDumps();
        const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        const Result<StartPath> path = checkKernel();
        if (!path) {
            return path.error().text();
        }
        return std::string(spared ? "spared" : "as it was") + " dumpable " +
               std::to_string(dumpable) + (path.value().shareMemory ? " memory" : " -") +
               (path.value().shareTable ? " table" : " -");
    });
    EXPECT_EQ(found, "as it was dumpable 1 memory table");
}

// A launcher that is not dumpable has its probe make the dump test even where the core limit
// cannot be set to 1 (a hard limit of 0): the probe's memory is then as little dumpable as the
// launcher's, and its answer holds for the launcher.
TEST(KernelProbe, NotDumpableLauncherTriesTheDumpUnderAHardCoreLimitOfZero) {
    const std::string found = inChild([](int&) -> std::string {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_CORE, &none) != 0 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
            return "cannot set the probe up";
        }
        const ProbeRun run = runProbe(ProbeAsk{true, true, true});
        const ProbeStepReport& dump = run[ProbeStep::coreDump];
        if (!dump.begun) {
            return "no dump test";
        }
        return dump.ended && dump.err == 0 ? "lived through the dump" : "did not live on";
    });
    EXPECT_EQ(found, "lived through the dump");
}

/// Gives up root for uid and gid 65534, so that a process that is not dumpable shows it: its
/// /proc/PID files then belong to root, not to its user (the /proc/PID directory stays its
/// user's whatever its dumpability, as the kernel keeps it for ps).
bool beUnprivileged() {
    constexpr uid_t kNobody = 65534;
    if (::getuid() != 0) {
        return true;
    }
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
           ::setresuid(kNobody, kNobody, kNobody) == 0;
}

uid_t ownerOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// What a launcher made not dumpable (before 5.16) still does through /proc as an unprivileged
// user: it marks its inherited descriptors through /proc/self/fd, reads /proc/self/status and
// opens its own descriptors again through /proc/self/fd/N (the log's non-blocking writer); and
// the child it starts is dumpable again past its exec, its /proc entry its user's.
TEST(SpareLauncherFromChildDumps, OwnProcReadsWorkAndChildrenAreDumpableAgain) {
    const std::string found = inChild([](int&) -> std::string {
        if (!beUnprivileged() || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
            return "cannot set the test up";
        }
        std::string out;
        out += ownerOf("/proc/self/status") == 0 ? "root's entry" : "own entry";
        int ends[2];
        if (::pipe(ends) != 0) {
            return "pipe failed";
        }
        UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
        const Status marked = closeInheritedOnExec();
        out += !marked                                               ? ", " + marked.error().text()
               : (::fcntl(readEnd.get(), F_GETFD) & FD_CLOEXEC) != 0 ? ", marked"
                                                                     : ", not marked";
        UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
        char buf[64];
        out += status.valid() && ::read(status.get(), buf, sizeof buf) > 0 ? ", status read"
                                                                           : ", no status";
        const std::string again = "/proc/self/fd/" + std::to_string(writeEnd.get());
        UniqueFd reopened(::open(again.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        out += reopened.valid() ? ", reopened" : ", not reopened";
        Result<SpawnedChild> child = testing_support::spawnChild({"/bin/sleep", "10"});
        if (!child) {
            return out + ", " + child.error().text();
        }
        const uid_t owner = ownerOf("/proc/" + std::to_string(child.value().pid) + "/status");
        out += owner == ::getuid() ? ", child's entry its user's" : ", child's entry root's";
        (void)::kill(child.value().pid, SIGKILL);
        (void)::waitpid(child.value().pid, nullptr, __WALL);
        return out;
    });
    EXPECT_EQ(found, "root's entry, marked, status read, reopened, child's entry its user's");
}

}  // namespace
}  // namespace ovra
