// Restarts with the launcher's real 15-second delay: an instance that ends is started again
// about 15 s after its "exited" line, with a new pid and the same instance file, as often as
// it ends, on either path the launcher may hold its children by; a start that fails is retried
// the same way. Each test that waits for a restart takes 16 to 35 s. And the "exited" lines of
// instances that end together, each with its own end.
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "launcher_test.h"

namespace e2e {
namespace {

// Bounds around the 15 s restart delay, from the "exited" line to the next attempt's line as
// the test reads them: a line read late on a loaded machine moves either end a little.
constexpr auto kMinDelay = 14500ms;
constexpr auto kMaxDelay = 16500ms;
// How long a test waits for the next attempt, so that a late one fails on the bound above.
constexpr auto kRetryTimeout = 30s;

struct RestartCase {
    const char* name;
    const char* server;  // the restarting server's entry
    std::string exited;  // its "exited" message
    int restarts;
    ChildPath path = kPidfdPath;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.name;
}

class Restart : public LauncherTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(Restart, EndedInstanceStartsAgainAfter15s) {
    const auto& c = GetParam();
    writeConfig(std::string(R"({"servers": [)") + c.server + R"(], "clients": [{"config": {}}]})");
    setPath(c.path);
    auto& l = launch();
    const auto first = startedRecord(l, "server[0]");
    ASSERT_TRUE(first && startedRecord(l, "client[0]"));

    pid_t previous = first->pid();
    std::size_t from = 0;
    for (int i = 0; i < c.restarts; ++i) {
        SCOPED_TRACE("restart " + std::to_string(i + 1));
        const auto exited = l.waitForExactMessage(c.exited, kLineTimeout, from);
        ASSERT_TRUE(exited) << l.transcript();
        EXPECT_TRUE(waitReaped(previous, l.pid(), 5s)) << "the ended child is left unreaped";
        const auto started = l.waitForMessage(std::regex(R"(started server\[0\] \(pid (\d+)\))"),
                                              kRetryTimeout, exited->index + 1);
        ASSERT_TRUE(started) << l.transcript();
        EXPECT_GE(started->at - exited->at, kMinDelay);
        EXPECT_LT(started->at - exited->at, kMaxDelay);
        const std::string msg = started->message();
        const pid_t pid = static_cast<pid_t>(std::stol(msg.substr(msg.rfind(' ') + 1)));
        EXPECT_NE(pid, previous);
        const auto again = waitForRecord(recordDir(), "ovra-server", pid, kLineTimeout);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->argv(), first->argv()) << "same command line, same instance file";
        EXPECT_EQ(again->get("config"), first->get("config"));
        previous = pid;
        from = started->index + 1;
    }
    stopOrderly(l);
    EXPECT_EQ(instanceFiles().size(), 2u) << "a restart writes no new instance file";
    long clientStarts = 0;
    for (const auto& line : l.lines()) {
        clientStarts += line.message().starts_with("started client[0] ");
        EXPECT_FALSE(line.message().starts_with("client[0] exited")) << l.transcript();
    }
    EXPECT_EQ(clientStarts, 1) << "the steady client is left alone";
}

INSTANTIATE_TEST_SUITE_P(
    E2e, Restart,
    ::testing::Values(
        RestartCase{"exit_status_3", R"({"exitAfterMs": 0, "exitStatus": 3})",
                    "server[0] exited with error: exit status 3, restarting in 15s", 2},
        RestartCase{"exit_status_0", R"({"exitAfterMs": 0})", "server[0] exited, restarting in 15s",
                    1},
        RestartCase{"killed", R"({"killSelf": 9})",
                    "server[0] exited with error: signal: killed, restarting in 15s", 1},
        RestartCase{"exit_status_3_PidPath", R"({"exitAfterMs": 0, "exitStatus": 3})",
                    "server[0] exited with error: exit status 3, restarting in 15s", 2, kPidPath},
        RestartCase{"killed_PidPathEperm", R"({"killSelf": 9})",
                    "server[0] exited with error: signal: killed, restarting in 15s", 1,
                    kPidPathEperm}),
    CaseName());

// Instances that end together, each its own way: every "exited" line names its own instance's
// end, and every ended child is reaped, however the ends come in (on the pid path one SIGCHLD
// may stand for several, and one sweep finds them all).
class EndsTogether : public OnPath {};

TEST_P(EndsTogether, EachKeepsItsOwnStatus) {
    constexpr int kStatuses = 5;
    std::string servers;
    for (int i = 0; i < kStatuses; ++i) {
        servers += R"({"exitAfterMs": 0, "exitStatus": )" + std::to_string(i + 1) + "}, ";
    }
    writeConfig(R"({"servers": [)" + servers + R"({"killSelf": 9}]})");
    auto& l = launch();
    std::vector<pid_t> pids;
    for (int i = 0; i <= kStatuses; ++i) {
        const auto pid = l.waitStarted("server[" + std::to_string(i) + "]");
        ASSERT_TRUE(pid) << l.transcript();
        pids.push_back(*pid);
    }
    for (int i = 0; i <= kStatuses; ++i) {
        const std::string name = "server[" + std::to_string(i) + "]";
        const std::string end =
            i < kStatuses ? "exit status " + std::to_string(i + 1) : "signal: killed";
        EXPECT_TRUE(
            l.waitForExactMessage(name + " exited with error: " + end + ", restarting in 15s"))
            << l.transcript();
        EXPECT_TRUE(waitReaped(pids[static_cast<std::size_t>(i)], l.pid(), 5s))
            << name << " is left unreaped";
    }
    stopOrderly(l);
}

INSTANTIATE_TEST_SUITE_P(E2e, EndsTogether, ::testing::Values(kPidfdPath, kPidPath), PathName());

// An argument holding a NUL byte cannot be passed to a program whole; it must fail the start
// rather than reach the child cut short. The failed start is retried like an ended instance.
TEST_F(LauncherTest, ClientThatCannotStartIsRetriedAndOthersRun) {
    writeConfig(R"({"servers": [{}],
                    "clients": [{"connect": {"ip": "10.0.0.\u0000.1", "port": 1}, "config": {}}]})");
    auto& l = launch();
    const auto server = startedRecord(l, "server[0]");
    ASSERT_TRUE(server);
    const std::regex failed(R"(failed to start client\[0\]: .+)");
    const auto first = l.waitForMessage(failed);
    ASSERT_TRUE(first) << l.transcript();
    const auto exited =
        l.waitForExactMessage("client[0] exited, restarting in 15s", kLineTimeout, first->index);
    ASSERT_TRUE(exited) << l.transcript();
    const auto retry = l.waitForMessage(failed, kRetryTimeout, exited->index + 1);
    ASSERT_TRUE(retry) << l.transcript();
    EXPECT_GE(retry->at - exited->at, kMinDelay);
    EXPECT_LT(retry->at - exited->at, kMaxDelay);
    stopOrderly(l);

    EXPECT_EQ(allRecords(recordDir()).size(), 1u) << "only the server ever ran";
    for (const auto& line : l.lines()) {
        EXPECT_FALSE(line.message().starts_with("started client[0]")) << l.transcript();
        EXPECT_FALSE(line.message().starts_with("stopping client[0]")) << l.transcript();
    }
    EXPECT_TRUE(
        l.waitForExactMessage("stopping server[0] (pid " + std::to_string(server->pid()) + ")", 0s))
        << l.transcript();
}

// A restart that fails after a first start succeeded: the ended child's handle is still the
// instance's, and its wait, already called, is what the supervisor reports before the next
// attempt 15 s later. The launcher is denied any new descriptor once its child runs.
TEST_F(LauncherTest, RestartThatFailsAfterASuccessIsReportedAndRetried) {
    writeConfig(R"({"servers": [{"exitAfterMs": 500, "exitStatus": 3}]})");
    auto& l = launch();
    ASSERT_TRUE(startedRecord(l, "server[0]"));
    const rlimit none{3, 3};
    ASSERT_EQ(::prlimit(l.pid(), RLIMIT_NOFILE, &none, nullptr), 0) << std::strerror(errno);
    const auto exited =
        l.waitForExactMessage("server[0] exited with error: exit status 3, restarting in 15s");
    ASSERT_TRUE(exited) << l.transcript();
    const std::regex failed(R"(failed to start server\[0\]: .+)");
    const auto first = l.waitForMessage(failed, kRetryTimeout, exited->index + 1);
    ASSERT_TRUE(first) << l.transcript();
    EXPECT_GE(first->at - exited->at, kMinDelay);
    EXPECT_LT(first->at - exited->at, kMaxDelay);
    const auto reported = l.waitForMessage(std::regex(".*"), kLineTimeout, first->index + 1);
    ASSERT_TRUE(reported) << l.transcript();
    EXPECT_EQ(reported->message(),
              "server[0] exited with error: wait already called, restarting in 15s")
        << l.transcript();
    const auto retry = l.waitForMessage(failed, kRetryTimeout, reported->index + 1);
    ASSERT_TRUE(retry) << l.transcript();
    EXPECT_GE(retry->at - reported->at, kMinDelay);
    EXPECT_LT(retry->at - reported->at, kMaxDelay);
    stopOrderly(l);
    for (const auto& line : l.lines()) {
        EXPECT_FALSE(line.message().starts_with("started server[0]") && line.index > exited->index)
            << l.transcript();
    }
}

}  // namespace
}  // namespace e2e
