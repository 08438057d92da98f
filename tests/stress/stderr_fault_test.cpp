// Standard error that will not take the launcher's lines: a pipe whose reader has gone (every
// write fails with EPIPE, and SIGPIPE would end a launcher that had not ignored it), and a pipe
// that nobody drains for a long while. Neither may stop supervision or the orderly end: the
// log is the launcher's report, not its control path. The children's start records show what
// the launcher did while its log could not be read.
#include <signal.h>

#include <thread>

#include "launcher_spawn.h"
#include "stress_test.h"

namespace stress {
namespace {

// The start records of `program` (all of them when empty) in `dir`.
std::vector<Record> startRecords(const std::filesystem::path& dir,
                                 const std::string& program = "") {
    std::vector<Record> out;
    for (auto& r : allRecords(dir)) {
        if (program.empty() || r.get("program") == program) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

// Waits until `dir` holds at least `n` start records of `program`; returns how many it holds.
std::size_t waitForStarts(const std::filesystem::path& dir, const std::string& program,
                          std::size_t n, Clock::time_point deadline) {
    for (;;) {
        const std::size_t have = startRecords(dir, program).size();
        if (have >= n || Clock::now() >= deadline) {
            return have;
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::string servers(int n, const char* entry) {
    std::string json = R"({"servers": [)";
    for (int i = 0; i < n; ++i) {
        json += (i ? ", " : "") + std::string(entry);
    }
    return json + R"(], "clients": [{"config": {}}]})";
}

TEST_F(StressTest, StderrReaderGoneSupervisionGoesOnAndTheStopIsOrderly) {
    writeConfig(servers(2, R"({"exitAfterMs": 0, "exitStatus": 3})"));
    LaunchOptions opts;
    opts.env.push_back({"OVRA_STRESS_STDERR", "orphan"});
    const auto t0 = Clock::now();
    auto& l = launch(opts);
    // Two servers and the client at first, the two servers again after the 15 s delay.
    EXPECT_EQ(waitForStarts(recordDir(), "ovra-server", 2, t0 + kLineTimeout), 2u);
    EXPECT_EQ(waitForStarts(recordDir(), "ovra-client", 1, t0 + kLineTimeout), 1u);
    EXPECT_EQ(waitForStarts(recordDir(), "ovra-server", 4, t0 + 40s), 4u)
        << "no restart while standard error is a broken pipe";
    EXPECT_EQ(l.waitExit(0s), "still running");

    l.signal(SIGTERM);
    EXPECT_EQ(l.waitExit(), "exit status 0");
    for (const auto& r : startRecords(recordDir())) {
        EXPECT_TRUE(waitGoneFrom(r.pid(), dir(), 5s))
            << r.get("program") << " " << r.pid() << " still runs";
    }
}

// 40 servers that end at once every time, and a log pipe of one page that nobody reads for a
// long while: the 40 instance-file lines alone nearly fill it. While it stays full every
// instance must still start and be restarted after 15 s.
struct FullCase {
    const char* name;
    // Stopped while the pipe is still full: the stop must not wait for the log. Otherwise the
    // pipe drains first, every line logged meanwhile must then come out, in order, and the
    // stop is the plain orderly one.
    bool stopWhileFull;
    Clock::duration hold;
};

void PrintTo(const FullCase& c, std::ostream* os) {
    *os << c.name;
}

class StderrFull : public StressTest, public ::testing::WithParamInterface<FullCase> {};

TEST_P(StderrFull, SupervisionAndShutdownGoOn) {
    const auto& c = GetParam();
    constexpr std::size_t kServers = 40;
    writeConfig(servers(kServers, R"({"exitAfterMs": 0, "exitStatus": 3})"));
    LaunchOptions opts;
    opts.env.push_back(
        {"OVRA_STRESS_STDERR",
         "hold:" +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.hold).count()) +
             ":4096"});
    const auto t0 = Clock::now();
    auto& l = launch(opts);

    EXPECT_EQ(waitForStarts(recordDir(), "ovra-server", kServers, t0 + 10s), kServers)
        << "initial starts stalled on the full standard error";
    EXPECT_EQ(waitForStarts(recordDir(), "ovra-client", 1, t0 + 10s), 1u)
        << "initial starts stalled on the full standard error";
    EXPECT_EQ(waitForStarts(recordDir(), "ovra-server", 2 * kServers, t0 + 27s), 2 * kServers)
        << "restarts stalled on the full standard error";
    ASSERT_LT(Clock::now(), t0 + c.hold) << "the pipe was drained too early for this test";

    if (c.stopWhileFull) {
        l.signal(SIGTERM);
        for (const auto& r : startRecords(recordDir())) {
            EXPECT_TRUE(waitGoneFrom(r.pid(), dir(), 10s))
                << r.get("program") << " " << r.pid() << " outlived SIGTERM by 10 s";
        }
        EXPECT_EQ(l.waitExit(std::max<Clock::duration>(0s, t0 + c.hold - 1s - Clock::now())),
                  "exit status 0")
            << "no orderly end while standard error was blocked";
        std::cerr << l.lines().size() << " lines reached the log\n";
        return;
    }

    // Drained: the log catches up with everything that happened meanwhile, nothing lost.
    const auto records = startRecords(recordDir());
    for (const auto& r : records) {
        const std::string name =
            r.get("program") == "ovra-client" ? "client\\[0\\]" : "server\\[\\d+\\]";
        const auto line =
            l.waitForMessage(std::regex("started " + name + " \\(pid " + r.get("pid") + "\\)"),
                             c.hold + kLineTimeout);
        EXPECT_TRUE(line) << "no \"started\" line for pid " << r.pid() << "\n" << l.transcript();
    }
    EXPECT_TRUE(matching(l, std::regex("log: .*dropped.*")).empty()) << l.transcript();
    stopOrderly(l);
    for (const auto& r : startRecords(recordDir())) {
        EXPECT_TRUE(waitGoneFrom(r.pid(), dir(), 5s))
            << r.get("program") << " " << r.pid() << " still runs";
    }
}

INSTANTIATE_TEST_SUITE_P(Stress, StderrFull,
                         ::testing::Values(FullCase{"stopped_while_full", true, 50s},
                                           FullCase{"drained_then_stopped", false, 30s}),
                         CaseName());

// Without the log writer's thread the loop writes its lines itself: a fresh user allowed one
// task (RLIMIT_NPROC=1), which the launcher is, so that neither the thread nor any child can be
// cloned. A standard error that then takes nothing at all (a pipe filled to the brim that
// nobody reads) must not stop the loop: the lines that do not fit are counted, SIGTERM ends the
// run in order, and the first line logged once the pipe drains reports the count.
struct WithoutThreadCase {
    const char* name;
    Clock::duration hold;  // until the pipe is drained
    Clock::duration stopAt;
};

void PrintTo(const WithoutThreadCase& c, std::ostream* os) {
    *os << c.name;
}

class StderrFullWithoutThread : public StressTest,
                                public ::testing::WithParamInterface<WithoutThreadCase> {};

TEST_P(StderrFullWithoutThread, TheLoopGoesOnAndTheLostLinesAreReported) {
    const auto& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the launcher as a fresh unprivileged user";
    }
    writeConfig(R"({"servers": [{}]})");
    const uid_t uid = unusedUid();
    chownTree(dir(), uid);
    const UserReach reach(uid, dir());
    SKIP_UNLESS_REACHED(reach);
    LaunchOptions opts;
    opts.env = reach.env();
    opts.env.push_back({"OVRA_STRESS_UID", std::to_string(uid)});
    opts.env.push_back({"OVRA_STRESS_NPROC", "1"});
    const auto holdMs = std::chrono::duration_cast<std::chrono::milliseconds>(c.hold).count();
    opts.env.push_back({"OVRA_STRESS_STDERR", "hold:" + std::to_string(holdMs) + ":4096:full"});
    const auto t0 = Clock::now();
    auto& l = launch(opts);

    std::this_thread::sleep_until(t0 + c.stopAt);
    ASSERT_EQ(l.waitExit(0s), "still running") << l.transcript();
    const auto threads = footprintOf(l.pid());
    ASSERT_TRUE(threads);
    EXPECT_EQ(threads->threads, 1) << "the writer's thread was not refused";
    l.signal(SIGTERM);
    const auto stopped = Clock::now();
    // The shutdown has no child to wait for; the exit then waits at most 5 s for a standard
    // error that takes nothing.
    EXPECT_EQ(l.waitExit(20s), "exit status 0") << "the loop never acted on SIGTERM";
    std::cerr << "exited " << std::chrono::duration<double>(Clock::now() - stopped).count()
              << " s after SIGTERM\n";
    if (c.stopAt < c.hold) {
        return;
    }
    // Drained before the stop: what was lost while the pipe was full is reported with the first
    // line after, in order, and every line is whole.
    ASSERT_TRUE(l.waitForExactMessage("all processes stopped")) << l.transcript();
    const auto lines = l.lines();
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        messages.push_back(line.message());
    }
    ASSERT_GE(messages.size(), 3u) << l.transcript();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(messages[0], m, std::regex(R"(log: (\d+) lines dropped)")))
        << l.transcript();
    EXPECT_GE(std::stoi(m[1].str()), 2) << "the config and failed start lines at least";
    EXPECT_EQ(messages[1], "shutting down...") << l.transcript();
    EXPECT_EQ(messages.back(), "all processes stopped") << l.transcript();
}

INSTANTIATE_TEST_SUITE_P(Stress, StderrFullWithoutThread,
                         ::testing::Values(WithoutThreadCase{"stopped_while_full", 60s, 2s},
                                           WithoutThreadCase{"drained_then_stopped", 2s, 4s}),
                         CaseName());

// The last line cannot be written at the exit (ENOSPC on standard error, injected by strace into
// the launcher's writes): the launcher makes one more attempt to report the loss, which gets
// through when the fault has cleared, and whose own failure then leaves nothing to do.
TEST_F(StressTest, LinesLostAtTheExitAreReportedOnceMore) {
    const std::string strace = findInPath("strace");
    if (strace.empty()) {
        GTEST_SKIP() << "strace is not installed";
    }
    struct Case {
        const char* when;  // the writes of each thread that fail
        bool reportOut;    // the report itself goes through
    };
    for (const Case& c : {Case{"1", true}, Case{"1+", false}}) {
        SCOPED_TRACE(std::string("failing writes ") + c.when);
        writeConfig("{}");  // one line, "no servers or clients to launch", then the exit
        // One file per task (-ff), so that no call is split by another task's.
        const auto trace = dir() / (std::string("strace-") + c.when);
        LaunchOptions opts;
        const std::string inject = std::string("inject=write:error=ENOSPC:when=") + c.when;
        opts.wrapper = {strace, "-ff", "-qq", "-s", "256", "-o", trace.string()};
        opts.wrapper.insert(opts.wrapper.end(), {"-e", "trace=write", "-e", inject, "--"});
        auto& l = launch(opts);
        EXPECT_EQ(l.waitExit(), "exit status 0") << l.transcript();
        std::string traced;
        for (const auto& entry : std::filesystem::directory_iterator(dir())) {
            if (entry.path().filename().string().starts_with(trace.filename().string() + ".")) {
                traced += readFile(entry.path());
            }
        }
        EXPECT_NE(traced.find("no servers or clients to launch\\n\", 52) = -1 ENOSPC"),
                  std::string::npos)
            << traced;
        const std::size_t attempt = traced.find("log: 1 lines dropped");
        ASSERT_NE(attempt, std::string::npos) << "no attempt to report the lost line\n" << traced;
        EXPECT_EQ(traced.find("lines dropped", attempt + 20), std::string::npos)
            << "one attempt only\n"
            << traced;
        EXPECT_EQ(matching(l, std::regex("log: 1 lines dropped")).size(), c.reportOut ? 1u : 0u)
            << l.transcript();
    }
}

}  // namespace
}  // namespace stress
