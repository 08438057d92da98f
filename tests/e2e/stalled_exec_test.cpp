// A start whose exec stalls holds up only its own instance: the servers' starts run side by side
// while each one's exec is held, and the clients' begin once every server's start has returned.
// The wrapper that holds the servers' execs logs every exec ("exec PID PATH") and every release
// ("released PID PATH") in the order they happen, which the test reads instead of the clock.
#include <sstream>

#include "launcher_test.h"

namespace e2e {
namespace {

// How long each server's exec is held: far longer than the three clones take.
constexpr const char* kHoldMs = "2000";
// seccomp-wrap's status when it cannot install its filter or start its helper.
constexpr const char* kNoWrapper = "exit status 125";

struct ExecEvent {
    std::string what;  // "exec" or "released"
    std::string path;
};

std::vector<ExecEvent> execLog(const std::filesystem::path& file) {
    std::vector<ExecEvent> events;
    std::istringstream in(readFile(file));
    for (std::string what, pid, path; in >> what >> pid >> path;) {
        events.push_back({what, path});
    }
    return events;
}

class StalledExec : public OnPath {};

TEST_P(StalledExec, HoldsUpOnlyItsOwnStart) {
    writeConfig(R"({"servers": [{}, {}, {}], "clients": [{"config": {}}, {"config": {}}]})");
    const auto log = dir() / "exec.log";
    LaunchOptions opts;
    opts.wrapper = {OVRA_SECCOMP_WRAP_PATH,
                    "execve",
                    std::string("hold=") + kHoldMs + ":" + kServerProgram,
                    "--log",
                    log.string(),
                    "--"};
    auto& l = launch(opts);
    if (!l.waitStarted("server[0]") && l.waitExit(0s) == kNoWrapper) {
        GTEST_SKIP() << "no exec can be held here: " << l.transcript();
    }
    for (const std::string name :
         {"server[0]", "server[1]", "server[2]", "client[0]", "client[1]"}) {
        ASSERT_TRUE(startedRecord(l, name));
    }
    EXPECT_EQ(pidfdsHeldBy(l.pid()), pidfdsWith(5)) << "the path not taken under both wrappers";

    long serverExecs = 0, released = 0, clientExecs = 0, releasedBeforeFirstClient = -1;
    long serverExecsBeforeFirstRelease = -1;
    for (const auto& e : execLog(log)) {
        if (e.what == "released") {
            if (released++ == 0) {
                serverExecsBeforeFirstRelease = serverExecs;
            }
        } else if (e.path == kServerProgram) {
            ++serverExecs;
        } else if (e.path == kClientProgram && clientExecs++ == 0) {
            releasedBeforeFirstClient = released;
        }
    }
    const std::string logText = "exec log:\n" + readFile(log);
    EXPECT_EQ(serverExecs, 3) << logText;
    EXPECT_EQ(clientExecs, 2) << logText;
    EXPECT_EQ(serverExecsBeforeFirstRelease, 3) << "a server's start waited for another's exec\n"
                                                << logText;
    EXPECT_EQ(releasedBeforeFirstClient, 3) << "a client came to its exec before every server\n"
                                            << logText;
    stopOrderly(l);
}

// On the pid path the pidfd calls' filter is the outer one, so that the hold's helper runs
// under it too.
INSTANTIATE_TEST_SUITE_P(E2e, StalledExec, ::testing::Values(kPidfdPath, kPidPath), PathName());

}  // namespace
}  // namespace e2e
