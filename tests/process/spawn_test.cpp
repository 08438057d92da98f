// A start that does not wait for its exec: its outcome comes back through its descriptors, a
// slot is lent only until the child has left the launcher's table, and a start in flight can be
// killed without waiting for it; all of it on each of the kernel's start paths (StartPath),
// which this machine's kernel all allows.
#include "process/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "process/kernel_reaping.h"
#include "process/process_handle.h"
#include "process/spawn_support.h"
#include "support/seccomp_filter.h"
#include "support/temp_dir.h"

namespace ovra {
namespace {

using testing_support::outcomeOf;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct NamedPath {
    const char* name;
    StartPath path;
};

void PrintTo(const NamedPath& p, std::ostream* os) {
    *os << p.name;
}

// Children held through pidfds, and by pid alone (a kernel without pidfds) on the fastest and
// the slowest start.
const NamedPath kPaths[] = {
    {"SharedMemorySharedTable", {true, true, true}},
    {"SharedMemoryCopiedTable", {true, false, true}},
    {"CopiedMemorySharedTable", {false, true, true}},
    {"CopiedMemoryCopiedTable", {false, false, true}},
    {"SharedMemorySharedTableByPid", {true, true, false}},
    {"CopiedMemoryCopiedTableByPid", {false, false, false}},
};

/// Waits up to 10 s for child `pid` to end, leaving it unreaped.
bool waitForEnd(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

class SpawnTest : public testing::TestWithParam<NamedPath> {
  public:
    StartPath path() const { return GetParam().path; }
    Result<std::unique_ptr<Spawn>> begin(const std::vector<std::string>& cmdLine,
                                         const std::atomic<bool>* cancelled = nullptr) {
        return Spawn::begin(cmdLine, slots, cancelled, path());
    }

    SpawnSlots slots = SpawnSlots::reserve(4).value();
    testing_support::TempDir tmp;

    /// The outcome of one start of `cmdLine`, or the failure of its beginning.
    Result<SpawnedChild> run(const std::vector<std::string>& cmdLine,
                             const std::atomic<bool>* cancelled = nullptr) {
        Result<std::unique_ptr<Spawn>> s = begin(cmdLine, cancelled);
        if (!s) {
            return std::move(s).takeError();
        }
        std::optional<Result<SpawnedChild>> out = outcomeOf(*s.value());
        EXPECT_TRUE(out) << "no outcome within 10 s";
        return out ? std::move(*out) : Result<SpawnedChild>(Error("none"));
    }
};

TEST_P(SpawnTest, OutcomesOfAStart) {
    SpawnTest& f = *this;
    const std::string missing = f.tmp.path() + "/ovra-server";
    const std::string plain = f.tmp.path() + "/plain";
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    ::chmod(plain.c_str(), 0644);
    const std::atomic<bool> cancelled{true};
    struct Case {
        std::vector<std::string> cmdLine;
        const std::atomic<bool>* cancelled;
        std::string failure;  // empty: started
    };
    const Case cases[] = {
        {{"/bin/sh", "-c", "exit 3"}, nullptr, ""},
        {{missing, "-c", "x"}, nullptr, "spawn " + missing + ": No such file or directory"},
        {{plain}, nullptr, "spawn " + plain + ": Permission denied"},
        {{"sh", "-c", "exit 0"}, nullptr, "spawn sh: No such file or directory"},
        {{"/bin/sh", "-c", "exit 0"}, &cancelled, "context canceled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmdLine[0]);
        Result<SpawnedChild> child = f.run(c.cmdLine, c.cancelled);
        if (c.failure.empty()) {
            ASSERT_TRUE(child) << child.error().text();
            ProcessHandle h(std::move(child).value());
            Status end = h.wait();
            ASSERT_FALSE(end);
            EXPECT_EQ(end.error().text(), "exit status 3");
        } else {
            ASSERT_FALSE(child);
            EXPECT_EQ(child.error().text(), c.failure);
        }
    }
}

// Every slot is lent only until its child has left the launcher's table: a slot that never
// came back would hold every later start in the queue for good.
TEST_P(SpawnTest, SlotsComeBackWithEveryOutcome) {
    SpawnTest& f = *this;
    const std::vector<std::string> ok{"/bin/true"};
    const std::vector<std::string> bad{f.tmp.path() + "/missing"};
    for (int round = 0; round < 20; ++round) {
        std::vector<std::unique_ptr<Spawn>> inFlight;
        for (int i = 0; i < 4; ++i) {
            const bool fails = (round + i) % 2 == 0;
            Result<std::unique_ptr<Spawn>> s = f.begin(fails ? bad : ok);
            ASSERT_TRUE(s) << s.error().text();
            inFlight.push_back(std::move(s).value());
        }
        for (auto& s : inFlight) {
            std::optional<Result<SpawnedChild>> out = outcomeOf(*s);
            ASSERT_TRUE(out);
            if (*out) {
                EXPECT_TRUE(ProcessHandle(std::move(*out).value()).wait());
            }
        }
        EXPECT_TRUE(f.slots.available()) << "round " << round;
    }
}

// A start in flight that is killed comes back as started, with a child that was killed: the
// cancellation of a run never waits for a stalled exec.
TEST_P(SpawnTest, AKilledStartComesBackWithItsKilledChild) {
    SpawnTest& f = *this;
    static const std::vector<std::string> line{"/bin/sleep", "100"};
    Result<std::unique_ptr<Spawn>> s = f.begin(line);
    ASSERT_TRUE(s) << s.error().text();
    s.value()->kill();
    std::optional<Result<SpawnedChild>> out = outcomeOf(*s.value());
    ASSERT_TRUE(out && *out);
    EXPECT_GT(out->value().pid, 0);
    Status end = ProcessHandle(std::move(*out).value()).wait();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "signal: killed");
}

// Starts in flight share nothing: each comes back with its own child, whatever the order in
// which they are taken.
TEST_P(SpawnTest, StartsInFlightComeBackEachWithItsOwnChild) {
    SpawnTest& f = *this;
    std::vector<std::vector<std::string>> lines;
    for (int i = 0; i < 4; ++i) {
        lines.push_back({"/bin/sh", "-c", "exit " + std::to_string(10 + i)});
    }
    std::vector<std::unique_ptr<Spawn>> inFlight;
    for (const auto& line : lines) {
        Result<std::unique_ptr<Spawn>> s = f.begin(line);
        ASSERT_TRUE(s) << s.error().text();
        inFlight.push_back(std::move(s).value());
    }
    for (int i = 3; i >= 0; --i) {
        std::optional<Result<SpawnedChild>> out = outcomeOf(*inFlight[i]);
        ASSERT_TRUE(out && *out);
        Status end = ProcessHandle(std::move(*out).value()).wait();
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().text(), "exit status " + std::to_string(10 + i));
    }
}

// A child keeps only descriptors 0-2: neither the launcher's own (close-on-exec) nor one it
// inherited without close-on-exec, which closeInheritedOnExec marks for a child whose table is
// a copy, reaches the program.
TEST_P(SpawnTest, TheProgramGetsOnlyTheStandardDescriptors) {
    UniqueFd inherited(::fcntl(STDERR_FILENO, F_DUPFD, 100));  // not close-on-exec
    ASSERT_TRUE(inherited.valid());
    ASSERT_TRUE(closeInheritedOnExec());
    const std::string list = tmp.path() + "/fds";
    Result<SpawnedChild> child =
        run({"/bin/sh", "-c",
             "for f in /proc/$$/fd/*; do case ${f##*/} in 0|1|2) ;; *) [ -e \"$f\" ] && echo "
             "${f##*/} >>" +
                 list + ";; esac; done; [ ! -e " + list + " ]"});
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_TRUE(ProcessHandle(std::move(child).value()).wait())
        << "the program got descriptors beyond 0-2: " << readAll(list);
}

// Descriptors the launcher inherited without close-on-exec are marked close-on-exec however
// they were left: above 65,536, above a descriptor limit lowered after they were opened, with
// /proc and without it (hidden in a private mount namespace by an empty tmpfs, or by a tmpfs
// that looks like it), with close_range refused as on a kernel before 5.9, and after the soft
// limit was raised as at start-up. Each case runs in a child of its own, which says how it went
// by its exit status.
enum class Proc { shown, hidden, faked };

struct InheritedCase {
    const char* name;
    std::vector<int> fds;  // left open without close-on-exec
    rlim_t lowerTo;        // the hard limit once they are open (the soft one half of it); 0: kept
    Proc proc;
};

void PrintTo(const InheritedCase& c, std::ostream* os) {
    *os << c.name;
}

enum : int { kMarked = 0, kLeftOpen = 1, kNoPrivateProc = 2, kLimitTooLow = 3 };

/// In a private mount namespace, an empty tmpfs over /proc, or one with an empty self/fd.
bool hideProc(Proc proc) {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0 &&
           (proc == Proc::hidden ||
            (::mkdir("/proc/self", 0755) == 0 && ::mkdir("/proc/self/fd", 0755) == 0));
}

[[noreturn]] void markInChild(const InheritedCase& c) {
    if (c.proc != Proc::shown && !hideProc(c.proc)) {
        ::_exit(kNoPrivateProc);
    }
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
    for (int fd : c.fds) {
        if (::dup2(STDERR_FILENO, fd) != fd) {
            ::_exit(kLimitTooLow);
        }
    }
    if (c.lowerTo != 0) {
        const rlimit lowered{c.lowerTo / 2, c.lowerTo};
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    raiseDescriptorLimit();
    if (testing_support::filterOneCall(SYS_close_range, SECCOMP_RET_ERRNO | EPERM) < 0 ||
        !closeInheritedOnExec()) {
        ::_exit(kLeftOpen);
    }
    for (int fd : c.fds) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC) == 0) {
            ::_exit(kLeftOpen);
        }
    }
    ::_exit(kMarked);
}

class CloseInheritedOnExecTest : public testing::TestWithParam<InheritedCase> {};

TEST_P(CloseInheritedOnExecTest, MarksEveryInheritedDescriptor) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        markInChild(GetParam());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == kNoPrivateProc) {
        GTEST_SKIP() << "needs a private mount namespace";
    }
    if (WEXITSTATUS(status) == kLimitTooLow) {
        GTEST_SKIP() << "the hard limit is below the descriptor";
    }
    EXPECT_EQ(WEXITSTATUS(status), kMarked) << "a descriptor stays open across exec";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseInheritedOnExecTest,
    testing::Values(InheritedCase{"HighWithProc", {70000}, 0, Proc::shown},
                    InheritedCase{"HighWithoutProc", {70000}, 0, Proc::hidden},
                    InheritedCase{"AboveALoweredLimitWithProc", {15000}, 10000, Proc::shown},
                    InheritedCase{"AboveALoweredLimitWithoutProc", {15000}, 10000, Proc::hidden},
                    InheritedCase{"AboveALoweredLimitUnderAFakeProc", {15000}, 10000, Proc::faked},
                    InheritedCase{
                        "LowAndHighWithoutProc", {3, 63, 64, 1023, 1024, 4097}, 0, Proc::hidden}),
    [](const testing::TestParamInfo<InheritedCase>& p) { return std::string(p.param.name); });

// A child gets its standard input before it is given back the soft limit the launcher
// inherited: on a copied table the launcher's descriptors (one pidfd per running child) may
// already fill every number below that limit. The case runs in a child of its own, which holds
// 200 descriptors under a soft limit of 64 raised as at start-up.
TEST_P(SpawnTest, StartsWhileTheLauncherHoldsMoreThanItsInheritedSoftLimit) {
    enum : int { kStarted = 0, kFailed = 1, kHardLimitLow = 2 };
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit nofile{};
        ::getrlimit(RLIMIT_NOFILE, &nofile);
        nofile.rlim_cur = 64;
        if (nofile.rlim_max < 512 || ::setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
            ::_exit(kHardLimitLow);
        }
        raiseDescriptorLimit();
        std::vector<UniqueFd> held;
        for (int i = 0; i < 200; ++i) {
            held.emplace_back(::eventfd(0, EFD_CLOEXEC));
        }
        Result<SpawnedChild> child = run({"/bin/true"});
        if (!child) {
            const std::string why = child.error().text() + "\n";
            (void)!::write(STDERR_FILENO, why.data(), why.size());
            ::_exit(kFailed);
        }
        ::_exit(ProcessHandle(std::move(child).value()).wait() ? kStarted : kFailed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == kHardLimitLow) {
        GTEST_SKIP() << "the hard limit is below 512";
    }
    EXPECT_EQ(WEXITSTATUS(status), kStarted);
}

// A start whose child has ended while something else holds a copy of its report pipe's write
// end (another start's child, for the system call between its clone and its leaving the
// launcher's table; here a plain fork) reaps its child at once and waits only for the end of
// file, and its outcome keeps the child's real end.
TEST_P(SpawnTest, AChildThatEndsBeforeItsPipesEndOfFileIsReapedWithItsEnd) {
    static const std::vector<std::string> line{"/bin/sh", "-c", "exit 7"};
    Result<std::unique_ptr<Spawn>> s = begin(line);
    ASSERT_TRUE(s) << s.error().text();
    Spawn& spawn = *s.value();
    // The holder copies the launcher's table while the slot (or the copy path's write end,
    // gone already) is in it, and keeps it for a second.
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::usleep(1000 * 1000);
        ::_exit(0);
    }
    ASSERT_GT(holder, 0);
    if (spawn.pidfd() >= 0) {
        pollfd pfd{spawn.pidfd(), POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the child did not end";
    } else {
        ASSERT_TRUE(waitForEnd(spawn.pid())) << "the child did not end";
    }
    std::optional<Result<SpawnedChild>> out = spawn.advance();
    if (!out) {
        spawn.reapIfEnded();  // as the loop does when the pidfd is readable
    }
    if (!out && Spawn::needsSlot(path())) {
        EXPECT_TRUE(spawn.childReaped());  // its pidfd stays readable: nothing to watch there
    }
    if (!out) {
        out = outcomeOf(spawn);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(out && *out);
    ProcessHandle h(std::move(*out).value());
    Status end = h.wait();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "exit status 7");
    EXPECT_EQ(h.fd(), -1) << "a reaped child's pidfd stays open";
    EXPECT_EQ(h.signal(SIGTERM).error().text(), "process already finished");
}

// A start whose child the kernel reaps as it ends (the shutdown's reaping), killed before it
// could leave the launcher's table, still comes back, with its slot: nothing is left to reap,
// and the report pipe's end of file comes once the slot's copy of the write end is gone.
TEST_P(SpawnTest, AStartWhoseChildTheKernelReapedComesBack) {
    if (!path().pidfds) {
        GTEST_SKIP() << "the kernel reaps children only where they are held through pidfds";
    }
    KernelReaping reaping;
    reaping.begin();
    const std::atomic<bool> cancelled{true};
    for (int i = 0; i < 20; ++i) {
        Result<std::unique_ptr<Spawn>> s = begin({"/bin/true"});
        ASSERT_TRUE(s) << s.error().text();
        s.value()->kill();
        EXPECT_TRUE(outcomeOf(*s.value())) << "start " << i << " never came back";
    }
    EXPECT_TRUE(slots.available());
}

// A child whose reap happened elsewhere (the sweep's, handed to its record) is its record's no
// more: nothing is sent to its pid, which another process may take from then on, and the end
// handed over is the one its wait gives. Here the child still runs, which shows any signal.
TEST_P(SpawnTest, AChildToldReapedIsSentNothingMore) {
    Result<SpawnedChild> child = run({"/bin/sleep", "100"});
    ASSERT_TRUE(child) << child.error().text();
    ProcessHandle h(std::move(child).value());
    h.takeEnd(ChildEnd{CLD_KILLED, SIGTERM});
    EXPECT_EQ(h.signal(SIGKILL).error().text(), "process already finished");
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(h.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0) << "the child was signalled";
    Status end = h.wait();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "signal: terminated");
    ::kill(h.pid(), SIGKILL);
    ::waitpid(h.pid(), nullptr, 0);
}

// The same for a start in flight: told that its child was reaped, it sends it no SIGKILL.
TEST_P(SpawnTest, AStartToldItsChildWasReapedSendsItNothing) {
    Result<std::unique_ptr<Spawn>> s = begin({"/bin/sleep", "100"});
    ASSERT_TRUE(s) << s.error().text();
    const pid_t pid = s.value()->pid();
    s.value()->takeEnd(ChildEnd{CLD_EXITED, 0});
    s.value()->kill();
    s.value().reset();  // a start still in flight kills its child as it goes, unless reaped
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0) << "the child was signalled";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The size of this process's descriptor table, as the kernel reports it.
long tableSize() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("FDSize:", 0) == 0) {
            return std::stol(line.substr(7));
        }
    }
    return -1;
}

// The table is grown ahead of the starts to hold the descriptors asked for, and no further
// than the soft limit allows, which a reservation never fails on. Each case runs in a child of
// its own, whose table starts at its parent's size: it asks for more than that.
TEST(DescriptorTableTest, ReservesUpToTheSoftLimit) {
    struct Case {
        std::size_t count;
        rlim_t softLimit;
        long atLeast, atMost;
    };
    const long base = tableSize();
    ASSERT_GT(base, 0);
    const rlim_t above = static_cast<rlim_t>(base) * 8;
    const Case cases[] = {
        {static_cast<std::size_t>(base) * 4, above, base * 4, base * 8},
        {static_cast<std::size_t>(base) * 16, above, base * 8, base * 8},
        {2, above, base, base},
    };
    for (const Case& c : cases) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            rlimit nofile{};
            ::getrlimit(RLIMIT_NOFILE, &nofile);
            nofile.rlim_cur = std::min(c.softLimit, nofile.rlim_max);
            if (nofile.rlim_cur < c.softLimit || ::setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
                ::_exit(2);
            }
            reserveDescriptorTable(c.count);
            const long size = tableSize();
            ::_exit(size >= c.atLeast && size <= c.atMost ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 2) {
            GTEST_SKIP() << "the hard limit is below " << c.softLimit;
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << "asked for " << c.count << " under a soft limit of "
                                          << c.softLimit << ", from a table of " << base;
    }
}

// Under a limit a few descriptors above what is open, a fleet held through pidfds fits only
// those few, one pidfd each; held by pid, a running instance holds none, and the whole fleet
// fits. Each case runs in a child, whose limit can be lowered alone.
TEST(DescriptorFitTest, APidfdPerInstanceOnlyWhereChildrenHoldOne) {
    for (const bool pidfds : {true, false}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::size_t open = 0;
            for (int fd = 0; fd < 1024; ++fd) {
                open += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
            }
            const rlimit low{open + 10, open + 10};
            if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
                ::_exit(2);
            }
            StartPath path;
            path.pidfds = pidfds;
            const Result<DescriptorFit> fit = descriptorFit(1000, 0, path);
            if (!fit) {
                ::_exit(3);
            }
            const std::size_t fits = fit.value().fits;
            ::_exit(pidfds ? (fits >= 5 && fits <= 10 ? 0 : 1) : (fits == 1000 ? 0 : 1));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (pidfds ? "pidfds" : "by pid") << ", status " << status;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SpawnTest, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<NamedPath>& p) { return p.param.name; });

}  // namespace
}  // namespace ovra
