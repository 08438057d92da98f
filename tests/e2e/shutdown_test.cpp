// The orderly end on SIGINT or SIGTERM: every child gets SIGTERM and the time to end by it, the
// shutdown's lines, status 0; a child that ignores SIGTERM is killed 10 s after the stops, and
// further signals change nothing. The main cases run on the pid path too.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <tuple>

#include "launcher_test.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTwoOfEach =
    R"({"servers": [{}, {}], "clients": [{"config": {}}, {"config": {}}]})";
const std::vector<std::string> kTwoOfEachNames{"server[0]", "server[1]", "client[0]", "client[1]"};

std::string signalName(int sig) {
    return sigabbrev_np(sig);
}

// The index of the line with exactly `message`, or -1.
long indexOf(const std::vector<LogLine>& lines, const std::string& message) {
    for (const auto& l : lines) {
        if (l.message() == message) {
            return static_cast<long>(l.index);
        }
    }
    return -1;
}

/// Runs of kTwoOfEach: waits for each instance's start and gives the pids in the order of
/// kTwoOfEachNames; shorter (with a test failure) when one does not start.
class TwoOfEachTest : public LauncherTest {
  protected:
    std::vector<pid_t> startedPids(LauncherProcess& l) {
        std::vector<pid_t> pids;
        for (const auto& name : kTwoOfEachNames) {
            const auto r = startedRecord(l, name);
            if (!r) {
                break;
            }
            pids.push_back(r->pid());
        }
        return pids;
    }
};

/// A stop signal, and the path the launcher holds its children by.
class StopSignal : public TwoOfEachTest,
                   public ::testing::WithParamInterface<std::tuple<int, ChildPath>> {
  protected:
    StopSignal() { setPath(std::get<1>(GetParam())); }
    static int stopSignal() { return std::get<0>(GetParam()); }
};

TEST_P(StopSignal, StopsEveryChildAndExits0) {
    writeConfig(kTwoOfEach);
    auto& l = launch();
    const std::vector<pid_t> pids = startedPids(l);
    ASSERT_EQ(pids.size(), kTwoOfEachNames.size());
    stopOrderly(l, stopSignal());

    const auto lines = l.lines();
    const long shutdown = indexOf(lines, "shutting down...");
    const long stopped = indexOf(lines, "all processes stopped");
    ASSERT_GE(shutdown, 0) << l.transcript();
    EXPECT_EQ(stopped, static_cast<long>(lines.size()) - 1) << l.transcript();
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const long at = indexOf(
            lines, "stopping " + kTwoOfEachNames[i] + " (pid " + std::to_string(pids[i]) + ")");
        EXPECT_GT(at, shutdown) << l.transcript();
        EXPECT_LT(at, stopped) << l.transcript();
        EXPECT_TRUE(waitGone(pids[i], 5s)) << kTwoOfEachNames[i] << " still runs";
        EXPECT_TRUE(hasRecord(recordDir(), programOf(kTwoOfEachNames[i]), pids[i], ".term"))
            << kTwoOfEachNames[i] << " ended without having received SIGTERM";
    }
    for (const auto& line : lines) {
        EXPECT_EQ(line.message().find("exited"), std::string::npos) << l.transcript();
    }
}

// Whether the launcher's main thread sleeps with `path` open: blocked reading it, once the
// file is a FIFO with no data.
bool blockedOn(pid_t pid, const fs::path& path) {
    bool open = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        open = open || fs::read_symlink(e.path(), ec) == path;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t paren = text.rfind(')');
    return open && paren != std::string::npos && text.compare(paren, 4, ") S ") == 0;
}

// A stop signal while the configuration is still being read does not interrupt the reading;
// it cancels the run: every start fails, nothing runs, and the run ends in order with status 0.
TEST_P(StopSignal, DuringLoadingCancelsEveryStart) {
    const fs::path config = dir() / "config.json";
    ASSERT_EQ(::mkfifo(config.c_str(), 0644), 0);
    // Held open for writing, so that the launcher's read waits for the configuration.
    UniqueFd fifo(::open(config.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fifo.valid());
    auto& l = launch();
    const auto deadline = Clock::now() + kLineTimeout;
    while (!blockedOn(l.pid(), config) && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(blockedOn(l.pid(), config)) << "the launcher never waited on its configuration\n"
                                            << l.transcript();
    l.signal(stopSignal());
    const std::string json = kTwoOfEach;
    ASSERT_EQ(::write(fifo.get(), json.data(), json.size()), static_cast<ssize_t>(json.size()));
    fifo.reset();

    EXPECT_EQ(l.waitExit(), "exit status 0") << l.transcript();
    std::vector<std::string> messages;
    for (const auto& line : l.lines()) {
        if (!line.message().ends_with(".json")) {  // the "config -> tmp/..." lines
            messages.push_back(line.message());
        }
    }
    std::vector<std::string> expected;
    for (const auto& name : kTwoOfEachNames) {
        expected.push_back("failed to start " + name + ": context canceled");
    }
    expected.push_back("shutting down...");
    expected.push_back("all processes stopped");
    EXPECT_EQ(messages, expected) << l.transcript();
    EXPECT_EQ(instanceFiles().size(), kTwoOfEachNames.size());
    EXPECT_TRUE(allRecords(recordDir()).empty()) << "an instance ran";
}

INSTANTIATE_TEST_SUITE_P(
    E2e, StopSignal,
    ::testing::Combine(::testing::Values(SIGTERM, SIGINT), ::testing::Values(kPidfdPath, kPidPath)),
    [](const auto& p) { return signalName(std::get<0>(p.param)) + std::get<1>(p.param).suffix(); });

// An instance that takes its time to end after SIGTERM is waited for: the shutdown ends when it
// has ended, well within the 10 s limit, and nothing is killed.
TEST_F(LauncherTest, ASlowStopIsWaitedFor) {
    writeConfig(R"({"servers": [{"termLingerMs": 3000}], "clients": [{"config": {}}]})");
    auto& l = launch();
    const auto server = startedRecord(l, "server[0]");
    ASSERT_TRUE(server && startedRecord(l, "client[0]"));
    l.signal(SIGTERM);
    const auto shutdown = l.waitForExactMessage("shutting down...");
    const auto stopped = l.waitForExactMessage("all processes stopped", kExitTimeout);
    ASSERT_TRUE(shutdown && stopped) << l.transcript();
    EXPECT_EQ(l.waitExit(), "exit status 0") << l.transcript();
    EXPECT_GE(stopped->at - shutdown->at, 2s) << "the server's 3 s were not waited for";
    EXPECT_LT(stopped->at - shutdown->at, 9s);
    EXPECT_TRUE(hasRecord(recordDir(), "ovra-server", server->pid(), ".term"));
    EXPECT_FALSE(l.waitForExactMessage("force killing remaining processes", 0s)) << l.transcript();
}

// An instance that ignores SIGTERM is killed 10 s after the stops, and the launcher exits at
// once with status 0; stop signals in those 10 s change nothing.
class KillAfterTheLimit : public OnPath {};

TEST_P(KillAfterTheLimit, ChildIgnoringSigtermIsKilled) {
    writeConfig(R"({"servers": [{"ignoreTerm": true}], "clients": [{"config": {}}]})");
    auto& l = launch();
    const auto server = startedRecord(l, "server[0]");
    const auto client = startedRecord(l, "client[0]");
    ASSERT_TRUE(server && client);
    const auto signalled = Clock::now();
    l.signal(SIGTERM);
    const auto stopping = l.waitForMessage(std::regex("stopping server\\[0\\] .*"));
    ASSERT_TRUE(stopping) << l.transcript();
    EXPECT_TRUE(waitGone(client->pid(), 5s));
    EXPECT_TRUE(hasRecord(recordDir(), "ovra-client", client->pid(), ".term"));
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(waitGone(server->pid(), 0s)) << "killed before the limit";
    l.signal(SIGINT);
    l.signal(SIGTERM);
    const auto forced = l.waitForExactMessage("force killing remaining processes", kExitTimeout);
    ASSERT_TRUE(forced) << l.transcript();
    // The limit runs from the stops, which come after the signal and before their lines: the
    // lower bound from the signal, the upper one from the line, each read a little late at most.
    EXPECT_GE(forced->at - signalled, 9500ms) << l.transcript();
    EXPECT_LT(forced->at - stopping->at, 12s) << l.transcript();
    EXPECT_EQ(l.waitExit(), "exit status 0") << l.transcript();
    EXPECT_LT(Clock::now() - forced->at, 3s) << "the exit came at once";
    EXPECT_TRUE(waitGone(server->pid(), 5s));
    EXPECT_FALSE(hasRecord(recordDir(), "ovra-server", server->pid(), ".term"));
    EXPECT_FALSE(l.waitForExactMessage("all processes stopped", 0s)) << l.transcript();
    EXPECT_EQ(l.lines().back().message(), "force killing remaining processes");
}

// On the pid path under a filter that kills on any pidfd call: a stop or a kill by pidfd would
// end the launcher there.
INSTANTIATE_TEST_SUITE_P(E2e, KillAfterTheLimit, ::testing::Values(kPidfdPath, kPidPathKill),
                         PathName());

// With nobody left reading its standard error, every log line fails with EPIPE; the launcher
// must neither die of SIGPIPE nor stall, and still stop its children.
TEST_F(TwoOfEachTest, ShutdownWithStandardErrorGone) {
    writeConfig(kTwoOfEach);
    auto& l = launch();
    const std::vector<pid_t> pids = startedPids(l);
    ASSERT_EQ(pids.size(), kTwoOfEachNames.size());
    l.dropStderr();
    l.signal(SIGTERM);
    EXPECT_EQ(l.waitExit(), "exit status 0");
    for (pid_t pid : pids) {
        EXPECT_TRUE(waitGone(pid, 5s)) << "pid " << pid << " still runs";
    }
}

struct SignalPair {
    int first, second;
};

void PrintTo(const SignalPair& p, std::ostream* os) {
    *os << "SIG" << sigabbrev_np(p.first) << " then SIG" << sigabbrev_np(p.second);
}

class SecondSignal : public TwoOfEachTest, public ::testing::WithParamInterface<SignalPair> {};

TEST_P(SecondSignal, DoesNotCutTheShutdownShort) {
    writeConfig(kTwoOfEach);
    auto& l = launch();
    ASSERT_EQ(startedPids(l).size(), kTwoOfEachNames.size());
    l.signal(GetParam().first);
    for (int i = 0; i < 20; ++i) {
        l.signal(GetParam().second);
    }
    ASSERT_TRUE(l.waitForExactMessage("shutting down...")) << l.transcript();
    l.signal(GetParam().second);
    EXPECT_TRUE(l.waitForExactMessage("all processes stopped", kExitTimeout)) << l.transcript();
    EXPECT_EQ(l.waitExit(), "exit status 0") << l.transcript();
    long stopping = 0;
    for (const auto& line : l.lines()) {
        stopping += line.message().starts_with("stopping ");
    }
    EXPECT_EQ(stopping, 4) << l.transcript();
}

INSTANTIATE_TEST_SUITE_P(E2e, SecondSignal,
                         ::testing::Values(SignalPair{SIGTERM, SIGTERM},
                                           SignalPair{SIGTERM, SIGINT}, SignalPair{SIGINT, SIGTERM},
                                           SignalPair{SIGINT, SIGINT}),
                         [](const auto& p) {
                             return signalName(p.param.first) + "_then_" +
                                    signalName(p.param.second);
                         });

// A child that has ended and waits out its restart delay is still named by its old pid, and
// the supervisor's wait gives way to the shutdown at once.
class ShutdownDuring : public OnPath {};

TEST_P(ShutdownDuring, TheRestartDelay) {
    writeConfig(R"({"servers": [{"exitAfterMs": 0, "exitStatus": 3}]})");
    auto& l = launch();
    const auto pid = l.waitStarted("server[0]");
    ASSERT_TRUE(pid) << l.transcript();
    ASSERT_TRUE(
        l.waitForExactMessage("server[0] exited with error: exit status 3, restarting in 15s"))
        << l.transcript();
    stopOrderly(l);
    EXPECT_TRUE(l.waitForExactMessage("stopping server[0] (pid " + std::to_string(*pid) + ")", 0s))
        << l.transcript();
    for (const auto& line : l.lines()) {
        EXPECT_EQ(line.message().find("force killing"), std::string::npos) << l.transcript();
    }
}

INSTANTIATE_TEST_SUITE_P(E2e, ShutdownDuring, ::testing::Values(kPidfdPath, kPidPath), PathName());

}  // namespace
}  // namespace e2e
