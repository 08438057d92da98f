#include "process/managed_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "support/log_capture.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;

managedProcess shellRecord(const std::string& script) {
    return managedProcess("server[0]", {"/bin/sh", "-c", script});
}

TEST(ManagedProcessTest, StartLogsThePidOfTheNewChild) {
    testing_support::LogCapture logs;
    RunContext ctx;
    managedProcess mp = shellRecord("exit 0");
    mp.start(ctx);
    ASSERT_TRUE(mp.cmd);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"started server[0] (pid " +
                                                        std::to_string(mp.cmd->pid()) + ")"});
    EXPECT_TRUE(mp.wait());
}

TEST(ManagedProcessTest, ARecordThatNeverStartedStopsAndWaitsQuietly) {
    testing_support::LogCapture logs;
    managedProcess mp = shellRecord("exit 0");
    mp.stop();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(mp.wait());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(logs.messages().empty());
}

TEST(ManagedProcessTest, FailedStartIsLoggedAndKeepsNoHandle) {
    testing_support::LogCapture logs;
    RunContext ctx;
    managedProcess mp("client[2]", {"/nonexistent/ovra-client", "-c", "tmp/x.json"});
    mp.start(ctx);
    EXPECT_FALSE(mp.cmd);
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"failed to start client[2]: spawn "
                                       "/nonexistent/ovra-client: No such file or directory"});
}

// After a success, a failed restart leaves the ended child in place: the next wait fails at
// once instead of blocking, and a stop still names the old pid but sends nothing.
TEST(ManagedProcessTest, FailedRestartKeepsTheEndedChild) {
    testing_support::LogCapture logs;
    RunContext ctx;
    managedProcess mp = shellRecord("exit 0");
    mp.start(ctx);
    ASSERT_TRUE(mp.cmd);
    const pid_t oldPid = mp.cmd->pid();
    EXPECT_TRUE(mp.wait());

    ctx.cancel();
    mp.start(ctx);
    ASSERT_TRUE(mp.cmd);
    EXPECT_EQ(mp.cmd->pid(), oldPid);
    Status again = mp.wait();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "wait already called");

    mp.stop();
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                   "started server[0] (pid " + std::to_string(oldPid) + ")",
                                   "failed to start server[0]: context canceled",
                                   "stopping server[0] (pid " + std::to_string(oldPid) + ")",
                               }));
}

TEST(ManagedProcessTest, StopTerminatesAChildWhileItsSupervisorWaits) {
    testing_support::LogCapture logs;
    RunContext ctx;
    managedProcess mp("client[0]", {"/bin/sleep", "100"});
    mp.start(ctx);
    Status outcome;
    std::thread supervisor([&] { outcome = mp.wait(); });
    std::this_thread::sleep_for(20ms);
    mp.stop();  // must not wait for the supervisor's wait to return
    supervisor.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "signal: terminated");
    EXPECT_EQ(logs.count("stopping client\\[0\\] \\(pid [0-9]+\\)"), 1u);
}

}  // namespace
}  // namespace ovra
