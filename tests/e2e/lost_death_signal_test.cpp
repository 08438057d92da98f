// What a killed launcher leaves behind when it runs bare: the kernel clears a child's
// parent-death signal when it execs a set-user-ID, set-group-ID or file-capability program or
// changes its credentials, and such an instance runs on. The stand-in's "dropDeathSignal" does
// what the kernel does there; the instances that keep their signal still end with the launcher.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "launcher_test.h"

namespace e2e {
namespace {

// Whether the process behind `pidfd` has ended within `timeout`.
bool pidfdEnded(int pidfd, Clock::duration timeout) {
    pollfd p{pidfd, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    return ::poll(&p, 1, static_cast<int>(ms)) == 1;
}

TEST_F(LauncherTest, KilledLauncherLeavesOnlyTheInstancesThatDroppedTheirDeathSignal) {
    struct Instance {
        std::string name;
        bool drops;
    };
    const std::vector<Instance> instances{
        {"server[0]", true}, {"server[1]", false}, {"client[0]", true}, {"client[1]", false}};
    writeConfig(R"({"servers": [{"dropDeathSignal": true}, {}],
        "clients": [{"config": {"dropDeathSignal": true}}, {"config": {}}]})");
    auto& l = launch();
    // A pidfd for each, opened while the launcher, which reaps nothing before it exits, still
    // holds the pid: the survivors are signalled through it, never by a pid that came round.
    std::vector<UniqueFd> pidfds;
    for (const auto& i : instances) {
        const auto r = startedRecord(l, i.name);
        ASSERT_TRUE(r);
        pidfds.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, r->pid(), 0)));
        ASSERT_TRUE(pidfds.back().valid()) << i.name << ": pidfd_open: " << std::strerror(errno);
    }

    l.signal(SIGKILL);
    // Generous for the instances that keep their signal: the kernel sends the death signals,
    // all of them at once, as the launcher's threads end. Those that dropped theirs have had as
    // long, and a little more, to end too.
    const auto deadline = Clock::now() + 1s;
    for (bool drops : {false, true}) {
        for (std::size_t k = 0; k < instances.size(); ++k) {
            if (instances[k].drops != drops) {
                continue;
            }
            const auto left = std::max<Clock::duration>(deadline - Clock::now(), 0s);
            const bool ended = pidfdEnded(pidfds[k].get(), drops ? 100ms : left);
            EXPECT_EQ(ended, !drops)
                << instances[k].name << (ended ? " ended with" : " outlived") << " its launcher";
        }
    }

    for (std::size_t k = 0; k < instances.size(); ++k) {
        if (instances[k].drops) {
            ::syscall(SYS_pidfd_send_signal, pidfds[k].get(), SIGKILL, nullptr, 0);
            EXPECT_TRUE(pidfdEnded(pidfds[k].get(), 5s)) << instances[k].name << " did not end";
        }
    }
    // Only now: the survivors held the launcher's standard error open.
    EXPECT_EQ(l.waitExit(), "signal 9");
}

}  // namespace
}  // namespace e2e
