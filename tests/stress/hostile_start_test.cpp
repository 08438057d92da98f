// A launcher started with SIGCHLD ignored (the kernel would reap its children behind its back
// and every wait would fail), alone and together with inherited descriptors, ignored and
// blocked stop signals: its children still start clean, it still sees each one end with its
// real status and restarts it, and it still answers the first SIGINT or SIGTERM in order.
// (Descriptors, ignored and blocked signals without SIGCHLD are covered by the end-to-end
// child inheritance tests.)
#include <signal.h>
#include <string.h>

#include "stress_test.h"

namespace stress {
namespace {

struct HostileCase {
    const char* name;
    std::vector<int> extraFds;
    std::vector<int> ignored;
    std::vector<int> blocked;
    int stopSignal;
    std::uint64_t childIgnores = 0;  // SigIgn the children must show, besides kLibcSignals
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileStart : public StressTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileStart, ChildrenStartCleanEndsAreSeenAndTheStopIsOrderly) {
    const auto& c = GetParam();
    // server[0] ends at once with status 3 every time; client[0] runs until stopped.
    writeConfig(
        R"({"servers": [{"exitAfterMs": 0, "exitStatus": 3}], "clients": [{"config": {}}]})");
    LaunchOptions opts;
    opts.extraFds = c.extraFds;
    opts.ignoredSignals = c.ignored;
    opts.blockedSignals = c.blocked;
    auto& l = launch(opts);

    const auto first = startedRecord(l, "server[0]");
    const auto client = startedRecord(l, "client[0]");
    ASSERT_TRUE(first && client);
    // The real exit status, not a wait that found no child.
    const auto exited = l.waitForExactMessage(
        "server[0] exited with error: exit status 3, restarting in 15s", kLineTimeout);
    ASSERT_TRUE(exited) << l.transcript();
    const auto again =
        l.waitForMessage(std::regex(R"(started server\[0\] \(pid \d+\))"), 35s, exited->index + 1);
    ASSERT_TRUE(again) << l.transcript();
    const std::string msg = again->message();
    const pid_t second = static_cast<pid_t>(std::stol(msg.substr(msg.rfind(' ') + 1)));
    const auto restarted = waitForRecord(recordDir(), "ovra-server", second, kLineTimeout);
    ASSERT_TRUE(restarted) << l.transcript();

    for (const Record* r : {&*first, &*client, &*restarted}) {
        SCOPED_TRACE(r->get("program") + " pid " + r->get("pid"));
        EXPECT_EQ(r->fds(), (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(r->mask("SigBlk"), 0u) << "SigBlk " << r->get("SigBlk");
        EXPECT_EQ(r->mask("SigIgn") & ~kLibcSignals, c.childIgnores)
            << "SigIgn " << r->get("SigIgn");
        EXPECT_EQ(r->get("ppid"), std::to_string(l.pid()));
    }
    // No child of the launcher lingers as a zombie: it reaps what it started.
    EXPECT_EQ(lingeringZombies(l.pid(), 1s), std::vector<pid_t>{}) << l.transcript();

    l.signal(c.stopSignal);
    EXPECT_TRUE(l.waitForExactMessage("all processes stopped", kExitTimeout)) << l.transcript();
    EXPECT_EQ(l.waitExit(), "exit status 0") << l.transcript();
    EXPECT_TRUE(waitGone(client->pid(), 5s)) << "client[0] still runs";
    EXPECT_TRUE(waitGone(second, 5s)) << "the restarted server[0] still runs";
}

INSTANTIATE_TEST_SUITE_P(
    Stress, HostileStart,
    ::testing::Values(HostileCase{"sigchld_ignored_sigterm", {}, {SIGCHLD}, {}, SIGTERM},
                      HostileCase{"sigchld_ignored_sigint", {}, {SIGCHLD}, {}, SIGINT},
                      HostileCase{"sigchld_ignored_and_blocked", {}, {SIGCHLD}, {SIGCHLD}, SIGTERM},
                      HostileCase{"everything_sigterm",
                                  {5, 9},
                                  {SIGCHLD, SIGINT, SIGTERM, SIGPIPE, SIGHUP},
                                  {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGUSR1},
                                  SIGTERM,
                                  sigBit(SIGHUP)},
                      HostileCase{"everything_sigint",
                                  {5, 9},
                                  {SIGCHLD, SIGINT, SIGTERM, SIGPIPE, SIGHUP},
                                  {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGUSR1},
                                  SIGINT,
                                  sigBit(SIGHUP)}),
    CaseName());

}  // namespace
}  // namespace stress
