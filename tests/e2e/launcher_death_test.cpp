// A launcher that is killed takes its instances with it: every child asked for SIGKILL at the
// death of its parent before its exec, so a second launcher never runs beside an orphaned fleet,
// whether it holds them by pidfd or by pid.
#include <signal.h>

#include "launcher_test.h"

namespace e2e {
namespace {

constexpr int kPerKind = 25;

class KilledLauncher : public OnPath {};

TEST_P(KilledLauncher, LeavesNoInstanceRunning) {
    std::string servers, clients;
    for (int i = 0; i < kPerKind; ++i) {
        servers += std::string(i == 0 ? "" : ", ") + "{}";
        clients += std::string(i == 0 ? "" : ", ") + R"({"config": {}})";
    }
    writeConfig(R"({"servers": [)" + servers + R"(], "clients": [)" + clients + "]}");
    auto& l = launch();
    std::vector<std::pair<std::string, pid_t>> children;
    for (int i = 0; i < kPerKind; ++i) {
        for (const char* kind : {"server", "client"}) {
            const std::string name = std::string(kind) + "[" + std::to_string(i) + "]";
            const auto r = startedRecord(l, name);
            ASSERT_TRUE(r);
            children.emplace_back(name, r->pid());
        }
    }

    l.signal(SIGKILL);
    // Generous: the kernel sends the death signals as the launcher's threads end.
    const auto deadline = Clock::now() + 1s;
    for (const auto& [name, pid] : children) {
        const auto left = std::max<Clock::duration>(deadline - Clock::now(), 0s);
        EXPECT_TRUE(waitGone(pid, left)) << name << " (pid " << pid << ") outlived its launcher";
    }
    EXPECT_EQ(l.waitExit(), "signal 9");
}

INSTANTIATE_TEST_SUITE_P(E2e, KilledLauncher, ::testing::Values(kPidfdPath, kPidPath), PathName());

}  // namespace
}  // namespace e2e
