// The launch run with its delays shrunk to milliseconds: restarts, the shutdown and its forced
// end, and the run's start-up errors.
#include "run/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const LaunchTimings kFast{50ms, 2s};

std::shared_ptr<managedProcess> shellRecord(const std::string& name, const std::string& script) {
    return std::make_shared<managedProcess>(name,
                                            std::vector<std::string>{"/bin/sh", "-c", script});
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

/// The pid of the record's current child, read under its lock as every other reader does.
pid_t currentPid(managedProcess& p) {
    std::lock_guard lock(p.mu);
    return p.cmd ? p.cmd->pid() : -1;
}

/// Runs runPlan on its own thread; cancel() ends the run and waits for runPlan to return.
class PlanRun {
  public:
    PlanRun(LaunchPlan plan, LaunchTimings timings) : plan_(std::move(plan)) {
        result_ =
            std::async(std::launch::async, [this, timings] { runPlan(ctx_, plan_, timings); });
    }
    ~PlanRun() { cancel(); }
    PlanRun(const PlanRun&) = delete;
    PlanRun& operator=(const PlanRun&) = delete;

    /// Cancels the run and waits for runPlan to return; false if it does not within `limit`.
    bool cancel(std::chrono::seconds limit = 30s) {
        ctx_.cancel();
        return result_.wait_for(limit) == std::future_status::ready;
    }

  private:
    RunContext ctx_;
    LaunchPlan plan_;
    std::future<void> result_;
};

TEST(RunPlanTest, AnEmptyPlanReturnsAtOnce) {
    testing_support::LogCapture logs;
    RunContext ctx;
    runPlan(ctx, {}, kFast);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"no servers or clients to launch"});
}

TEST(RunPlanTest, AnInstanceThatEndsIsRestartedAfterTheDelay) {
    testing_support::LogCapture logs;
    PlanRun run({shellRecord("server[0]", "exit 3"), shellRecord("client[0]", "exit 0")}, kFast);
    ASSERT_TRUE(logs.waitFor("started server\\[0\\] \\(pid [0-9]+\\)", 3));
    ASSERT_TRUE(logs.waitFor("started client\\[0\\] \\(pid [0-9]+\\)", 3));
    ASSERT_TRUE(run.cancel());
    EXPECT_GE(logs.count("server\\[0\\] exited with error: exit status 3, restarting in 15s"), 2u);
    EXPECT_GE(logs.count("client\\[0\\] exited, restarting in 15s"), 2u);
    EXPECT_EQ(logs.count("all processes stopped"), 1u);
}

TEST(RunPlanTest, AnInstanceThatCannotStartIsRetriedWhileOthersRun) {
    testing_support::LogCapture logs;
    auto missing = std::make_shared<managedProcess>(
        "client[0]", std::vector<std::string>{"/nonexistent/ovra-client", "-c", "x"});
    PlanRun run({shellRecord("server[0]", "exec sleep 100"), missing}, kFast);
    ASSERT_TRUE(logs.waitFor("failed to start client\\[0\\]: spawn .*", 3));
    EXPECT_GE(logs.count("client\\[0\\] exited, restarting in 15s"), 2u);
    EXPECT_EQ(logs.count("started server\\[0\\].*"), 1u) << "the running server is left alone";
    ASSERT_TRUE(run.cancel());
}

TEST(RunPlanTest, ShutdownStopsEveryInstanceAndReportsThem) {
    testing_support::LogCapture logs;
    LaunchPlan plan;
    for (int i = 0; i < 5; ++i) {
        plan.push_back(shellRecord("server[" + std::to_string(i) + "]", "exec sleep 100"));
    }
    PlanRun run(plan, kFast);
    ASSERT_TRUE(logs.waitFor("started server\\[[0-9]\\].*", 5));
    ASSERT_TRUE(run.cancel());
    EXPECT_EQ(logs.count("shutting down..."), 1u);
    EXPECT_EQ(logs.count("stopping server\\[[0-9]\\] \\(pid [0-9]+\\)"), 5u);
    EXPECT_EQ(logs.count("all processes stopped"), 1u);
    EXPECT_EQ(logs.count(".*exited.*"), 0u) << "ends during the shutdown are not restarts";
    EXPECT_EQ(logs.messages().back(), "all processes stopped");
    for (const auto& p : plan) {
        EXPECT_FALSE(alive(currentPid(*p)));
    }
}

// A child that outlives the cancellation and ignores SIGTERM keeps its supervisor waiting:
// after the limit, the sweep kills it and the run returns.
TEST(RunPlanTest, TheSweepKillsWhatOutlivesTheLimit) {
    testing_support::LogCapture logs;
    auto stubborn = shellRecord("server[0]", "trap '' TERM; exec sleep 100");
    stubborn->binding = Binding::none;
    auto polite = shellRecord("client[0]", "exec sleep 100");
    PlanRun run({stubborn, polite}, LaunchTimings{50ms, 300ms});
    ASSERT_TRUE(logs.waitFor("started .*", 2));
    std::this_thread::sleep_for(100ms);  // let the shell install its trap
    const pid_t pid = currentPid(*stubborn);
    ASSERT_TRUE(run.cancel());
    EXPECT_EQ(logs.count("force killing remaining processes"), 1u);
    EXPECT_EQ(logs.count("all processes stopped"), 0u);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (alive(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(alive(pid)) << "SIGKILL reached the stubborn child";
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
    RunContext ctx;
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
    RunContext ctx;
    EXPECT_TRUE(runLauncher(ctx, "cfg.json", kFast));
    EXPECT_TRUE(fs::is_directory("tmp"));
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"no servers or clients to launch"});
}

// A stop signal that arrives while the configuration loads does not cut the loading short;
// every start then fails, and the shutdown follows at once.
TEST_F(RunLauncherTest, ACancelDuringLoadingEndsTheRunInOrder) {
    testing_support::LogCapture logs;
    writeConfig(R"({"servers": [{"a": 1}], "clients": [{"config": {}}]})");
    RunContext ctx;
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
