// A record's operations as the event loop drives them: a start begins and returns later; a stop
// that comes meanwhile waits for it, then signals the new child.
#include "process/managed_process.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "common/log.h"
#include "process/spawn_support.h"
#include "support/log_capture.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;

class ManagedProcessTest : public ::testing::Test {
  protected:
    /// Starts `mp` and hands it the outcome, logging its line as the loop does; whether a stop
    /// that waited for the start ran.
    bool startAndReturn(managedProcess& mp) {
        begin(mp);
        return returnStart(mp);
    }
    void begin(managedProcess& mp) {
        Result<std::unique_ptr<Spawn>> s = mp.start(ctx_, slots_);
        if (s) {
            spawn_ = std::move(s).value();
        } else {
            failure_ = std::move(s).takeError();
        }
    }
    bool returnStart(managedProcess& mp) {
        Result<SpawnedChild> child = failure_ ? Result<SpawnedChild>(*failure_)
                                              : testing_support::outcomeOf(*spawn_).value();
        failure_.reset();
        spawn_.reset();
        logLine(mp.startReturned(std::move(child)));
        return mp.stopIfWaiting();
    }

    testing_support::LogCapture logs_;
    RunContext ctx_ = RunContext::create().value();
    SpawnSlots slots_ = SpawnSlots::reserve(1).value();
    std::unique_ptr<Spawn> spawn_;
    std::optional<Error> failure_;
};

managedProcess shellRecord(const std::string& script) {
    return managedProcess("server[0]", {"/bin/sh", "-c", script});
}

TEST_F(ManagedProcessTest, StartLogsThePidOfTheNewChild) {
    managedProcess mp = shellRecord("exit 0");
    EXPECT_FALSE(startAndReturn(mp));
    ASSERT_TRUE(mp.cmd);
    EXPECT_TRUE(mp.running());
    EXPECT_EQ(logs_.messages(), std::vector<std::string>{"started server[0] (pid " +
                                                         std::to_string(mp.cmd->pid()) + ")"});
    EXPECT_TRUE(mp.wait());
    EXPECT_FALSE(mp.running());
}

TEST_F(ManagedProcessTest, ARecordThatNeverStartedStopsAndWaitsQuietly) {
    managedProcess mp = shellRecord("exit 0");
    EXPECT_TRUE(mp.stop());
    EXPECT_TRUE(mp.wait());
    EXPECT_FALSE(mp.running());
    EXPECT_TRUE(logs_.messages().empty());
}

TEST_F(ManagedProcessTest, FailedStartIsLoggedAndKeepsNoHandle) {
    managedProcess mp("client[2]", {"/nonexistent/ovra-client", "-c", "tmp/x.json"});
    startAndReturn(mp);
    EXPECT_FALSE(mp.cmd);
    EXPECT_EQ(logs_.messages(),
              std::vector<std::string>{"failed to start client[2]: spawn "
                                       "/nonexistent/ovra-client: No such file or directory"});
}

// After a success, a failed restart leaves the ended child in place: the next wait fails at
// once instead of blocking, and a stop still names the old pid but sends nothing.
TEST_F(ManagedProcessTest, FailedRestartKeepsTheEndedChild) {
    managedProcess mp = shellRecord("exit 0");
    startAndReturn(mp);
    ASSERT_TRUE(mp.cmd);
    const pid_t oldPid = mp.cmd->pid();
    EXPECT_TRUE(mp.wait());

    ctx_.cancel();
    startAndReturn(mp);
    ASSERT_TRUE(mp.cmd);
    EXPECT_EQ(mp.cmd->pid(), oldPid);
    Status again = mp.wait();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "wait already called");

    EXPECT_TRUE(mp.stop());
    EXPECT_EQ(logs_.messages(), (std::vector<std::string>{
                                    "started server[0] (pid " + std::to_string(oldPid) + ")",
                                    "failed to start server[0]: context canceled",
                                    "stopping server[0] (pid " + std::to_string(oldPid) + ")",
                                }));
}

TEST_F(ManagedProcessTest, AStopDuringAStartWaitsForItThenSignalsTheNewChild) {
    managedProcess mp("client[0]", {"/bin/sleep", "100"});
    begin(mp);
    EXPECT_FALSE(mp.stop()) << "the start holds the record";
    EXPECT_TRUE(returnStart(mp)) << "the stop ran once the start returned";
    ASSERT_TRUE(mp.cmd);
    const std::string pid = std::to_string(mp.cmd->pid());
    EXPECT_EQ(logs_.messages(), (std::vector<std::string>{"started client[0] (pid " + pid + ")",
                                                          "stopping client[0] (pid " + pid + ")"}));
    Status outcome = mp.wait();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "signal: terminated");
}

}  // namespace
}  // namespace ovra
