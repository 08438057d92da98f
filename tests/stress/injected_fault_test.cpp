// The launcher's own system calls failing where the real system cannot be made to fail them on
// demand: strace injects the error into the one call each case names (counted with strace's
// when=, and checked afterwards in strace's own output). After each the run must not wedge (it
// still stops on SIGTERM, status 0), leave no zombie, lose no restart (the instance hit is
// restarted 15 s after the end it reported), and name the cause where its own step failed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "launcher_spawn.h"
#include "stress_test.h"

namespace stress {
namespace {

// Whether `argv` runs to status 0 here (strace may not trace in a locked-down container).
bool runs(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::vector<pid_t> childPids(pid_t pid) {
    std::vector<pid_t> pids;
    std::istringstream in(
        readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (long p = 0; in >> p;) {
        pids.push_back(static_cast<pid_t>(p));
    }
    return pids;
}

// The launcher among the descendants of `top` (strace, and unshare under it), by its name.
pid_t findLauncher(pid_t top) {
    for (const auto deadline = Clock::now() + kLineTimeout; Clock::now() < deadline;) {
        std::vector<pid_t> level{top};
        while (!level.empty()) {
            std::vector<pid_t> next;
            for (pid_t pid : level) {
                if (readFile("/proc/" + std::to_string(pid) + "/comm") == "ovra-launcher\n") {
                    return pid;
                }
                for (pid_t c : childPids(pid)) {
                    next.push_back(c);
                }
            }
            level = std::move(next);
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

struct FaultCase {
    std::string name;
    std::string config;
    /// strace's -e inject= for the one call that fails; that call is the one traced.
    std::string syscall, inject;
    /// Every line strace marks INJECTED must match this: the call meant, not a neighbour.
    std::string injectedCall;
    /// As process 1 of a PID namespace of its own (strace then follows the forks).
    bool pidOne = false;
    /// The instance the fault hits, and the line of its first end, which the fault brings about.
    std::string instance;
    std::string faultedEnd;
    /// A line naming the launcher's own failed step; empty when a retry covers it unseen.
    std::string cause;
    /// An instance ignores SIGTERM: the shutdown's limit must fire instead of the orderly end.
    bool limitFires = false;
};

const std::string kWatchFailed =
    R"(server\[0\] exited with error: watch child: epoll_ctl: No space left on device; )"
    R"(signal: killed, restarting in 15s)";

// The launcher's epoll_ctl calls, in order: three for its own sources (timer, signals, the
// run's cancellation); then, per start, the report pipe's ADD and the child's pidfd's ADD under
// the record's own key, the one watch of that child from its start to its end. A MOD re-arms
// that watch only where it fired without the child's end.
const std::vector<FaultCase> kCases{
    {.name = "TimerCannotBeArmed",
     // server[0]'s end arms the timer (the first call, let through); at its restart the timer
     // is to be armed for server[1]'s restart, and from then on no arm succeeds: that restart
     // and the shutdown's limit (server[2] ignores SIGTERM) are timed by epoll_wait instead.
     .config = R"({"servers": [{"exitAfterMs": 0}, {"exitAfterMs": 1500},
                               {"ignoreTerm": true}]})",
     .syscall = "timerfd_settime",
     .inject = "timerfd_settime:error=ENOMEM:when=2+",
     .injectedCall = R"(timerfd_settime\(\d+, TFD_TIMER_ABSTIME, .*\) = -1 ENOMEM .*)",
     .instance = "server[1]",
     .faultedEnd = R"(server\[1\] exited, restarting in 15s)",
     .cause = "event loop: timerfd_settime: Cannot allocate memory: timing by epoll_wait instead",
     .limitFires = true},
    {.name = "StartingChildCannotBeWatched",
     .config = R"({"servers": [{}]})",
     .syscall = "epoll_ctl",
     .inject = "epoll_ctl:error=ENOSPC:when=5",
     .injectedCall = R"(epoll_ctl\(\d+, EPOLL_CTL_ADD, \d+, \{events=EPOLLIN\|EPOLLONESHOT, )"
                     R"(data=\{u32=0, u64=0\}\}\) = -1 ENOSPC .*)",
     .instance = "server[0]",
     .faultedEnd = kWatchFailed,
     .cause = kWatchFailed,
     .limitFires = false},
    {.name = "StartReportCannotBeWatched",
     .config = R"({"servers": [{}]})",
     .syscall = "epoll_ctl",
     .inject = "epoll_ctl:error=ENOSPC:when=4",
     .injectedCall = R"(epoll_ctl\(\d+, EPOLL_CTL_ADD, \d+, \{events=EPOLLIN, )"
                     R"(data=\{u32=0, u64=4611686018427387904\}\}\) = -1 ENOSPC .*)",
     .instance = "server[0]",
     .faultedEnd = kWatchFailed,
     .cause = kWatchFailed,
     .limitFires = false},
    {.name = "ReapFailsOnce",
     // The launcher's first waitid is the reap of server[0]'s end (the start-up's kernel
     // check makes its waitid in the probe, and reaps the probe with wait4): it fails, and the
     // child is left unreaped, to be reaped and reported (once) on the next look.
     .config = R"({"servers": [{"exitAfterMs": 500}]})",
     .syscall = "waitid",
     .inject = "waitid:error=EINVAL:when=1",
     .injectedCall = R"(waitid\(P_PIDFD, \d+, [^,]+, WNOHANG\|WEXITED, NULL\) = -1 EINVAL .*)",
     .instance = "server[0]",
     .faultedEnd = R"(server\[0\] exited, restarting in 15s)",
     .cause = "",
     .limitFires = false},
    {.name = "AsPidOneChildCannotBeWatched",
     // As process 1 the killed child's pid must not linger among the records' pids: orphans
     // left later, by server[0]'s restart, are still reaped.
     .config = R"({"servers": [{"orphanMs": 300}]})",
     .syscall = "epoll_ctl",
     .inject = "epoll_ctl:error=ENOSPC:when=5",
     .injectedCall = R"(epoll_ctl\(\d+, EPOLL_CTL_ADD, \d+, \{events=EPOLLIN\|EPOLLONESHOT, )"
                     R"(data=\{u32=0, u64=0\}\}\) = -1 ENOSPC .*)",
     .pidOne = true,
     .instance = "server[0]",
     .faultedEnd = kWatchFailed,
     .cause = kWatchFailed,
     .limitFires = false},
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class InjectedFault : public StressTest, public ::testing::WithParamInterface<FaultCase> {
  protected:
    void SetUp() override {
        strace_ = findInPath("strace");
        if (strace_.empty() || !runs({strace_, "-qq", "-o", "/dev/null", "/bin/true"})) {
            GTEST_SKIP() << "strace is not installed, or may not trace here";
        }
        if (GetParam().pidOne) {
            unshare_ = findInPath("unshare");
            if (unshare_.empty() ||
                !runs({unshare_, "--pid", "--fork", "--mount-proc", "/bin/true"})) {
                GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here";
            }
        }
    }

    std::filesystem::path traceFile() const { return dir() / "strace.log"; }

    LauncherProcess& launchInjected() {
        const FaultCase& c = GetParam();
        LaunchOptions opts;
        opts.wrapper = {strace_, "-qq", "-o", traceFile().string()};
        if (c.pidOne) {
            // The launcher is unshare's child: strace follows the fork, and stops on the traced
            // call alone.
            opts.wrapper.insert(opts.wrapper.end(), {"-f", "--seccomp-bpf"});
        }
        opts.wrapper.insert(opts.wrapper.end(),
                            {"-e", "trace=" + c.syscall, "-e", "inject=" + c.inject, "--"});
        if (c.pidOne) {
            opts.wrapper.insert(opts.wrapper.end(),
                                {unshare_, "--pid", "--fork", "--mount-proc", "--"});
        }
        return launch(opts);
    }

    std::string strace_, unshare_;
};

TEST_P(InjectedFault, NoWedgeNoZombieNoRestartLost) {
    const FaultCase& c = GetParam();
    writeConfig(c.config);
    auto& l = launchInjected();
    const pid_t launcher = findLauncher(l.pid());
    ASSERT_GT(launcher, 0) << "no launcher under strace\n" << l.transcript();

    const std::regex endOf(escapeRegex(c.instance) + " exited.*");
    const auto ended = l.waitForMessage(endOf, 15s + kLineTimeout);
    ASSERT_TRUE(ended) << l.transcript();
    EXPECT_TRUE(std::regex_match(ended->message(), std::regex(c.faultedEnd)))
        << "expected /" << c.faultedEnd << "/\n"
        << l.transcript();
    const auto restarted =
        l.waitForMessage(std::regex("started " + escapeRegex(c.instance) + R"( \(pid \d+\))"),
                         15s + kLineTimeout, ended->index);
    ASSERT_TRUE(restarted) << c.instance << "'s restart was lost\n" << l.transcript();
    const auto delay = restarted->at - ended->at;
    EXPECT_GE(delay, 14500ms) << l.transcript();
    EXPECT_LE(delay, 16500ms) << l.transcript();
    // Its end was reported once.
    for (const LogLine& again : matching(l, endOf, ended->index + 1)) {
        EXPECT_GT(again.index, restarted->index) << "a second end: " << again.text << "\n"
                                                 << l.transcript();
    }
    if (!c.cause.empty()) {
        EXPECT_EQ(matching(l, std::regex(c.cause)).size(), 1u) << l.transcript();
    }
    if (c.pidOne) {
        // The restart's orphan has ended by now, and must have been reaped.
        const std::string msg = restarted->message();
        const auto r = waitForRecord(recordDir(), programOf(c.instance),
                                     static_cast<pid_t>(std::stol(msg.substr(msg.rfind(' ') + 1))),
                                     kLineTimeout);
        ASSERT_TRUE(r) << "no start record of the restart\n" << l.transcript();
        EXPECT_NE(r->get("orphan"), "") << "the restart left no orphan behind";
        std::this_thread::sleep_for(300ms + 1s);
    }
    EXPECT_EQ(lingeringZombies(launcher, 1s), std::vector<pid_t>{}) << l.transcript();

    const auto t0 = Clock::now();
    ::kill(launcher, SIGTERM);
    if (c.limitFires) {
        const auto forced =
            l.waitForExactMessage("force killing remaining processes", kExitTimeout);
        ASSERT_TRUE(forced) << l.transcript();
        const auto stopping = matching(l, std::regex(R"(stopping .*)"));
        ASSERT_FALSE(stopping.empty()) << l.transcript();
        const auto limit = forced->at - stopping.back().at;
        EXPECT_GE(limit, 9500ms) << l.transcript();
        EXPECT_LE(limit, 13s) << l.transcript();
    } else {
        EXPECT_TRUE(l.waitForExactMessage("all processes stopped", kExitTimeout)) << l.transcript();
    }
    EXPECT_EQ(l.waitExit(), "exit status 0") << l.transcript();
    std::cerr << c.name << ": restarted "
              << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()
              << " ms after its end; SIGTERM to exit in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()
              << " ms\n";
    if (!c.pidOne) {
        for (pid_t pid : startedPids(l)) {
            EXPECT_TRUE(waitGoneFrom(pid, dir(), 5s))
                << "child " << pid << " outlived the launcher";
        }
    }

    // The call that failed was the one meant.
    const std::string trace = readFile(traceFile());
    std::istringstream lines(trace);
    int injected = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(INJECTED)") == std::string::npos) {
            continue;
        }
        ++injected;
        if (c.pidOne) {
            line = std::regex_replace(line, std::regex(R"(^\d+ +)"), "");  // strace -f's pid
        }
        EXPECT_TRUE(std::regex_match(line, std::regex(c.injectedCall)))
            << "strace injected the failure into another call than meant: " << line;
    }
    EXPECT_GT(injected, 0) << "strace injected nothing\n" << trace;
}

INSTANTIATE_TEST_SUITE_P(Calls, InjectedFault, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace stress
