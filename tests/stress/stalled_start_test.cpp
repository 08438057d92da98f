// A start whose exec stalls (its program on a file system that stopped answering) must not
// stall the run: the launcher still answers SIGTERM, the half-started child is killed, its
// "started" line and its stop follow, and the shutdown ends as usual. The stall is a FIFO bound
// over /dev/null in the launcher's own mount namespace: a child opens it for its standard input
// before its exec, and blocks there while no writer holds the FIFO open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "stress_test.h"

namespace stress {
namespace {

class StalledStart : public StressTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for a private mount namespace";
        }
        fifo_ = (dir() / "stall").string();
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0666), 0);
    }

    LauncherProcess& launchStalled() {
        LaunchOptions opts;
        opts.env.push_back({"OVRA_STRESS_STALL", fifo_});
        return launch(opts);
    }

    /// While held, a writer on the FIFO lets every start through.
    UniqueFd letStartsThrough() const {
        return UniqueFd(::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    }

    pid_t pidIn(const LogLine& line) const {
        const std::string msg = line.message();
        return static_cast<pid_t>(std::stol(msg.substr(msg.rfind(' ') + 1)));
    }

    std::string fifo_;
};

// The first starts stall: the stop signal still ends the run, at once and in order. Both
// starts were under way side by side, so each comes back killed as started (or, had its clone
// come after the cancellation, as "context canceled"), in plan order, and is stopped.
TEST_F(StalledStart, AtTheStartTheShutdownGoesOn) {
    writeConfig(R"({"servers": [{}, {}]})");
    auto& l = launchStalled();
    std::this_thread::sleep_for(1s);
    ASSERT_FALSE(l.waitForMessage(std::regex("started .*"), 0s)) << l.transcript();
    const auto t0 = Clock::now();
    l.signal(SIGTERM);
    const auto first = l.waitForMessage(std::regex(R"(started server\[0\] \(pid \d+\))"));
    ASSERT_TRUE(first) << l.transcript();
    const auto second = l.waitForMessage(
        std::regex(
            R"((started server\[1\] \(pid \d+\))|(failed to start server\[1\]: context canceled))"),
        kLineTimeout, first->index);
    ASSERT_TRUE(second) << l.transcript();
    std::vector<LogLine> starts{*first};
    if (second->message().rfind("started", 0) == 0) {
        starts.push_back(*second);
    }
    for (const LogLine& started : starts) {
        const std::string name = started.message().substr(8, 9);
        EXPECT_TRUE(l.waitForExactMessage(
            "stopping " + name + " (pid " + std::to_string(pidIn(started)) + ")", kLineTimeout,
            second->index))
            << l.transcript();
    }
    EXPECT_TRUE(l.waitForExactMessage("all processes stopped", kExitTimeout)) << l.transcript();
    EXPECT_EQ(l.waitExit(), "exit status 0") << l.transcript();
    std::cerr << "stalled first starts: SIGTERM to exit in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()
              << " ms\n";
    for (const LogLine& started : starts) {
        EXPECT_TRUE(waitGone(pidIn(started), 5s));
    }
}

// A restart stalls while another instance runs: the shutdown stops the running one, kills the
// half-started one, logs its start and its stop, and ends as usual.
TEST_F(StalledStart, DuringTheShutdown) {
    writeConfig(R"({"servers": [{}, {"exitAfterMs": 0}]})");
    UniqueFd writer = letStartsThrough();
    ASSERT_TRUE(writer.valid());
    auto& l = launchStalled();
    const auto steady = startedRecord(l, "server[0]");
    ASSERT_TRUE(steady && startedRecord(l, "server[1]"));
    const auto exited = l.waitForExactMessage("server[1] exited, restarting in 15s");
    ASSERT_TRUE(exited) << l.transcript();
    writer.reset();  // from now on every start stalls
    std::this_thread::sleep_for(17s);
    ASSERT_FALSE(l.waitForMessage(std::regex("started server\\[1\\].*"), 0s, exited->index))
        << "the restart was meant to stall\n"
        << l.transcript();
    const auto t0 = Clock::now();
    l.signal(SIGTERM);
    const auto shutdown = l.waitForExactMessage("shutting down...");
    ASSERT_TRUE(shutdown) << l.transcript();
    EXPECT_TRUE(
        l.waitForExactMessage("stopping server[0] (pid " + std::to_string(steady->pid()) + ")"))
        << l.transcript();
    const auto started = l.waitForMessage(std::regex(R"(started server\[1\] \(pid \d+\))"),
                                          kLineTimeout, exited->index);
    ASSERT_TRUE(started) << l.transcript();
    EXPECT_TRUE(
        l.waitForExactMessage("stopping server[1] (pid " + std::to_string(pidIn(*started)) + ")",
                              kLineTimeout, started->index))
        << l.transcript();
    EXPECT_TRUE(l.waitForExactMessage("all processes stopped", kExitTimeout)) << l.transcript();
    EXPECT_EQ(l.waitExit(), "exit status 0") << l.transcript();
    std::cerr << "stalled restart during the shutdown: SIGTERM to exit in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()
              << " ms\n";
    EXPECT_TRUE(hasRecord(recordDir(), "ovra-server", steady->pid(), ".term"));
    EXPECT_TRUE(waitGone(pidIn(*started), 5s));
}

}  // namespace
}  // namespace stress
