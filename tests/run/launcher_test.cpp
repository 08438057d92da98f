// The launch run with its delays shrunk to milliseconds: restarts, many ends at once, the
// shutdown and its forced end, orphans, and the run's start-up errors.
#include "run/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

LaunchSettings delays(std::chrono::steady_clock::duration restart,
                      std::chrono::steady_clock::duration limit) {
    LaunchSettings s;
    s.restartDelay = restart;
    s.shutdownLimit = limit;
    return s;
}

const LaunchSettings kFast = delays(50ms, 2s);

std::shared_ptr<managedProcess> shellRecord(const std::string& name, const std::string& script) {
    return std::make_shared<managedProcess>(name,
                                            std::vector<std::string>{"/bin/sh", "-c", script});
}

/// Runs runPlan on its own thread; cancel() ends the run and waits for runPlan to return.
class PlanRun {
  public:
    PlanRun(LaunchPlan plan, LaunchSettings settings)
        : plan_(std::move(plan)), settings_(std::move(settings)) {
        result_ =
            std::async(std::launch::async, [this] { return runPlan(ctx_, plan_, settings_); });
    }
    ~PlanRun() { cancel(); }
    PlanRun(const PlanRun&) = delete;
    PlanRun& operator=(const PlanRun&) = delete;

    /// Cancels the run and waits for runPlan to return; false if it does not within `limit`.
    bool cancel(std::chrono::seconds limit = 30s) {
        ctx_.cancel();
        if (!result_.valid()) {
            return true;
        }
        if (result_.wait_for(limit) != std::future_status::ready) {
            return false;
        }
        Status st = result_.get();
        EXPECT_TRUE(st) << st.error().text();
        return true;
    }

  private:
    RunContext ctx_ = RunContext::create().value();
    LaunchPlan plan_;
    LaunchSettings settings_;
    std::future<Status> result_;
};

// Each run is made on both ways of holding a child: through its pidfd, and by its pid alone,
// with its end found by the sweep on SIGCHLD, as where the kernel gives no pidfds. SIGCHLD is
// blocked in the test's thread, and so in the run's, which is started from it.
enum class Held { byPidfd, byPid };

class RunPlanTest : public testing::TestWithParam<Held> {
  protected:
    void SetUp() override {
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &chld, &oldMask_);
    }
    void TearDown() override { ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr); }

    static LaunchSettings settings(std::chrono::steady_clock::duration restart,
                                   std::chrono::steady_clock::duration limit) {
        LaunchSettings s = delays(restart, limit);
        s.startPath.pidfds = GetParam() == Held::byPidfd;
        return s;
    }

  private:
    sigset_t oldMask_{};
};

INSTANTIATE_TEST_SUITE_P(Paths, RunPlanTest, testing::Values(Held::byPidfd, Held::byPid),
                         [](const testing::TestParamInfo<Held>& p) {
                             return p.param == Held::byPidfd ? "Pidfd" : "Pid";
                         });

TEST_P(RunPlanTest, AnEmptyPlanReturnsAtOnce) {
    testing_support::LogCapture logs;
    RunContext ctx = RunContext::create().value();
    EXPECT_TRUE(runPlan(ctx, {}, settings(50ms, 2s)));
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"no servers or clients to launch"});
}

TEST_P(RunPlanTest, AnInstanceThatEndsIsRestartedAfterTheDelay) {
    testing_support::LogCapture logs;
    PlanRun run({shellRecord("server[0]", "exit 3"), shellRecord("client[0]", "exit 0")},
                settings(50ms, 2s));
    ASSERT_TRUE(logs.waitFor("started server\\[0\\] \\(pid [0-9]+\\)", 3));
    ASSERT_TRUE(logs.waitFor("started client\\[0\\] \\(pid [0-9]+\\)", 3));
    ASSERT_TRUE(run.cancel());
    EXPECT_GE(logs.count("server\\[0\\] exited with error: exit status 3, restarting in 15s"), 2u);
    EXPECT_GE(logs.count("client\\[0\\] exited, restarting in 15s"), 2u);
    EXPECT_EQ(logs.count("all processes stopped"), 1u);
}

TEST_P(RunPlanTest, AnInstanceThatCannotStartIsRetriedWhileOthersRun) {
    testing_support::LogCapture logs;
    auto missing = std::make_shared<managedProcess>(
        "client[0]", std::vector<std::string>{"/nonexistent/ovra-client", "-c", "x"});
    PlanRun run({shellRecord("server[0]", "exec sleep 100"), missing}, settings(50ms, 2s));
    ASSERT_TRUE(logs.waitFor("failed to start client\\[0\\]: spawn .*", 3));
    EXPECT_GE(logs.count("client\\[0\\] exited, restarting in 15s"), 2u);
    EXPECT_EQ(logs.count("started server\\[0\\].*"), 1u) << "the running server is left alone";
    ASSERT_TRUE(run.cancel());
}

TEST_P(RunPlanTest, ShutdownStopsEveryInstanceAndReportsThem) {
    testing_support::LogCapture logs;
    LaunchPlan plan;
    for (int i = 0; i < 5; ++i) {
        plan.push_back(shellRecord("server[" + std::to_string(i) + "]", "exec sleep 100"));
    }
    PlanRun run(plan, settings(50ms, 2s));
    ASSERT_TRUE(logs.waitFor("started server\\[[0-9]\\].*", 5));
    ASSERT_TRUE(run.cancel());
    EXPECT_EQ(logs.count("shutting down..."), 1u);
    EXPECT_EQ(logs.count("stopping server\\[[0-9]\\] \\(pid [0-9]+\\)"), 5u);
    EXPECT_EQ(logs.count("all processes stopped"), 1u);
    EXPECT_EQ(logs.count(".*exited.*"), 0u) << "ends during the shutdown are not restarts";
    EXPECT_EQ(logs.messages().back(), "all processes stopped");
    for (const auto& p : plan) {
        EXPECT_FALSE(p->running()) << p->name << " was left running";
    }
}

// A child that ignores SIGTERM keeps its supervisor waiting: after the limit, the sweep kills
// it and the run returns.
TEST_P(RunPlanTest, TheSweepKillsWhatOutlivesTheLimit) {
    testing_support::LogCapture logs;
    testing_support::TempDir dir;
    const std::string trapped = dir.path("trapped");
    auto stubborn = shellRecord("server[0]", "trap '' TERM; : > '" + trapped + "'; exec sleep 100");
    auto polite = shellRecord("client[0]", "exec sleep 100");
    PlanRun run({stubborn, polite}, settings(50ms, 300ms));
    ASSERT_TRUE(logs.waitFor("started .*", 2));
    // The shell has installed its trap once it has created the marker.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(trapped) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(fs::exists(trapped)) << "the shell never got to its trap";
    ASSERT_TRUE(run.cancel());
    EXPECT_EQ(logs.count("force killing remaining processes"), 1u);
    EXPECT_EQ(logs.count("all processes stopped"), 0u);
    EXPECT_EQ(logs.messages().back(), "force killing remaining processes");
    ASSERT_TRUE(stubborn->running()) << "the run returns without waiting for the killed child";
    Status end = stubborn->wait();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "signal: killed");
}

LaunchPlan records(int n, const std::string& script) {
    LaunchPlan plan;
    for (int i = 0; i < n; ++i) {
        plan.push_back(shellRecord("server[" + std::to_string(i) + "]", script));
    }
    return plan;
}

// Children that all end at once reach the loop together: each end is reported once, under its
// own record, and each with its own status.
TEST_P(RunPlanTest, ManyEndsInOneTurnAreEachReportedOnce) {
    testing_support::LogCapture logs;
    LaunchPlan plan;
    for (int i = 0; i < 100; ++i) {
        plan.push_back(
            shellRecord("server[" + std::to_string(i) + "]", "exit " + std::to_string(i % 4)));
    }
    PlanRun run(plan, settings(1h, 2s));
    ASSERT_TRUE(logs.waitFor(".* exited.*", 100, 20s));
    ASSERT_TRUE(run.cancel());
    for (int i = 0; i < 100; ++i) {
        const std::string name = "server\\[" + std::to_string(i) + "\\]";
        const std::string end = i % 4 == 0 ? " exited, restarting in 15s"
                                           : " exited with error: exit status " +
                                                 std::to_string(i % 4) + ", restarting in 15s";
        EXPECT_EQ(logs.count(name + end), 1u) << "server[" << i << "]";
    }
    EXPECT_EQ(logs.count(".* exited.*"), 100u);
    EXPECT_EQ(logs.messages().back(), "all processes stopped");
}

// Restarts fall due around the cancellation, again and again: none may start a child that its
// stop then misses, and the run always ends in order.
TEST_P(RunPlanTest, ARestartDueAtTheCancellationLeavesNothingRunning) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testing_support::LogCapture logs;
        LaunchPlan plan = records(20, "exit 0");
        {
            PlanRun run(plan, settings(20ms, 5s));
            ASSERT_TRUE(logs.waitFor(".* exited, restarting in 15s", 20 + round));
            std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
            ASSERT_TRUE(run.cancel());
        }
        const std::vector<std::string> m = logs.messages();
        const auto shutdown = std::find(m.begin(), m.end(), "shutting down...");
        ASSERT_NE(shutdown, m.end());
        for (auto it = shutdown; it != m.end(); ++it) {
            EXPECT_EQ(it->find("exited"), std::string::npos) << *it;
            if (it->rfind("started ", 0) == 0) {
                // "started NAME (pid N)" must be followed by "stopping NAME (pid N)".
                const std::string stopping = "stopping " + it->substr(8);
                EXPECT_NE(std::find(it, m.end(), stopping), m.end()) << *it;
            }
        }
        EXPECT_EQ(m.back(), "all processes stopped");
        for (const auto& p : plan) {
            EXPECT_FALSE(p->running()) << p->name << " was left running";
        }
    }
}

/// Zombie children of this process, from /proc.
std::vector<pid_t> zombieChildren() {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (state == 'Z' && ppid == ::getpid()) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// An ended child that is no record's comes first in the kernel's list of children: the sweep
// that peeks at the first ended child must not stop at it, or no end after it would be seen.
TEST_P(RunPlanTest, AStrayEndedChildHidesNoEnd) {
    const pid_t stray = ::fork();
    ASSERT_GE(stray, 0);
    if (stray == 0) {
        ::_exit(7);
    }
    // Ended and unreaped before the run begins.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(stray), &info, WEXITED | WNOWAIT), 0);
    testing_support::LogCapture logs;
    {
        PlanRun run(records(5, "exit 2"), settings(1h, 2s));
        EXPECT_TRUE(logs.waitFor(".* exited with error: exit status 2, restarting in 15s", 5, 20s));
        ASSERT_TRUE(run.cancel());
    }
    EXPECT_EQ(logs.messages().back(), "all processes stopped");
    (void)::waitpid(stray, nullptr, WNOHANG);  // the pidfd path leaves it to its parent
}

// Children that end in the shutdown, before and after their SIGTERM, are each reaped by their
// own record, so that none is left to be signalled by the sweep at the limit: after the run,
// every record's child is reaped and no zombie is left.
TEST_P(RunPlanTest, EveryEndInTheShutdownIsReapedByItsRecord) {
    testing_support::LogCapture logs;
    LaunchPlan plan;
    for (int i = 0; i < 10; ++i) {
        const std::string script = i % 2 == 0 ? "trap 'exit 5' TERM; while :; do sleep 0.01; done"
                                              : "exec sleep 0.0" + std::to_string(i);
        plan.push_back(shellRecord("server[" + std::to_string(i) + "]", script));
    }
    {
        PlanRun run(plan, settings(1h, 5s));
        ASSERT_TRUE(logs.waitFor("started .*", 10, 10s));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(run.cancel());
    }
    EXPECT_EQ(logs.messages().back(), "all processes stopped");
    for (const auto& p : plan) {
        EXPECT_FALSE(p->running()) << p->name << " was left unreaped";
    }
    EXPECT_EQ(zombieChildren(), std::vector<pid_t>{});
}

// As process 1 (here: a subreaper, which orphans reach the same way) the run reaps every orphan
// its instances leave behind, while every instance's own end keeps its status.
TEST_P(RunPlanTest, OrphansAreReapedAndOwnEndsKeepTheirStatus) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &chld, &old);
    testing_support::LogCapture logs;
    {
        LaunchSettings asInit = settings(1h, 5s);
        asInit.reapOrphans = true;
        // Each instance leaves a process behind that ends 20 ms later, then ends with status 3.
        PlanRun run(records(20, "(sleep 0.02 &) ; sleep 0.05; exit 3"), asInit);
        ASSERT_TRUE(logs.waitFor(".* exited.*", 20, 30s));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(zombieChildren(), std::vector<pid_t>{});
        ASSERT_TRUE(run.cancel());
    }
    EXPECT_EQ(logs.count(".* exited with error: exit status 3, restarting in 15s"), 20u);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Runs each test in a fresh working directory, since the run creates tmp/ relative to it.
class RunLauncherTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::current_path(tmp_.path()); }
    void TearDown() override { fs::current_path(old_); }
    void writeConfig(const std::string& text) { std::ofstream("cfg.json") << text; }

    testing_support::TempDir tmp_;
    fs::path old_ = fs::current_path();
};

TEST_F(RunLauncherTest, StartUpErrorsNameTheirStep) {
    RunContext ctx = RunContext::create().value();
    Status missing = runLauncher(ctx, "absent.json", kFast);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "read config: open absent.json: No such file or directory");

    writeConfig("{\"servers\": [1,]}");
    Status bad = runLauncher(ctx, "cfg.json", kFast);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().rfind("parse config: ", 0), 0u) << bad.error().text();
    EXPECT_FALSE(fs::exists("tmp")) << "nothing is created before the configuration is valid";

    writeConfig("{\"servers\": [{}]}");
    std::ofstream("tmp") << "in the way";
    Status blocked = runLauncher(ctx, "cfg.json", kFast);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text(), "create tmp dir: mkdir tmp: Not a directory");
}

TEST_F(RunLauncherTest, AnEmptyConfigurationStillCreatesTmp) {
    testing_support::LogCapture logs;
    writeConfig("null");
    RunContext ctx = RunContext::create().value();
    EXPECT_TRUE(runLauncher(ctx, "cfg.json", kFast));
    EXPECT_TRUE(fs::is_directory("tmp"));
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"no servers or clients to launch"});
}

// A stop signal that arrives while the configuration loads does not cut the loading short;
// every start then fails, and the shutdown follows at once.
TEST_F(RunLauncherTest, ACancelDuringLoadingEndsTheRunInOrder) {
    testing_support::LogCapture logs;
    writeConfig(R"({"servers": [{"a": 1}], "clients": [{"config": {}}]})");
    RunContext ctx = RunContext::create().value();
    ctx.cancel();
    EXPECT_TRUE(runLauncher(ctx, "cfg.json", kFast));
    const std::vector<std::string> m = logs.messages();
    ASSERT_EQ(m.size(), 6u) << ::testing::PrintToString(m);
    EXPECT_EQ(m[0].rfind("server[0] config -> tmp/", 0), 0u);
    EXPECT_EQ(m[1].rfind("client[0] config -> tmp/", 0), 0u);
    EXPECT_EQ(m[2], "failed to start server[0]: context canceled");
    EXPECT_EQ(m[3], "failed to start client[0]: context canceled");
    EXPECT_EQ(m[4], "shutting down...");
    EXPECT_EQ(m[5], "all processes stopped");
}

}  // namespace
}  // namespace ovra
