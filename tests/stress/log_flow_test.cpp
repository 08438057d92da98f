// Standard error that takes the launcher's lines only slowly or not at once: a pipe handed
// over non-blocking and left unread for a while, a slow reader draining a pipe the children
// write to as well, and a slow reader at the end of a large fleet's shutdown. Every line must
// arrive whole, or be counted in a "log: N lines dropped" line, and no line of the launcher may
// ever hold a byte of a child's, nor the other way round.
#include <signal.h>

#include <map>
#include <thread>

#include "stress_test.h"

namespace stress {
namespace {

std::string servers(int n, const std::string& entry) {
    std::string json = R"({"servers": [)";
    for (int i = 0; i < n; ++i) {
        json += (i ? ", " : "") + entry;
    }
    return json + "]}";
}

// Counted by name, without reading them: hundreds of records at a time, under a sanitizer, take
// long enough to read that a wait on them would overshoot its deadline.
std::size_t startRecordCount(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        n += name.front() != '.' && name.ends_with(".start");
    }
    return n;
}

// Waits until `dir` holds `n` start records or `deadline` passes.
bool waitForStartRecords(const std::filesystem::path& dir, std::size_t n,
                         Clock::time_point deadline) {
    while (startRecordCount(dir) < n) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

const std::regex kStampedLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
const std::regex kDropped(R"(log: (\d+) lines dropped)");

// Every message the launcher logs in these runs; a line that matches none is two glued
// together, a fragment, or mixed with a child's bytes.
const std::regex kLauncherMessage(
    R"((server\[\d+\] config -> )" + kInstancePath +
    R"()|(started server\[\d+\] \(pid \d+\))|(stopping server\[\d+\] \(pid \d+\))|)"
    R"(failed to start server\[\d+\]: context canceled|)"
    R"(shutting down\.\.\.|all processes stopped|force killing remaining processes|)"
    R"(log: \d+ lines dropped)");

// One line of a stand-in's "stderrLines": "standin-line <program> <pid> <i> " and 200 x's.
const std::regex kChildLine(R"(standin-line ovra-server \d+ \d+ x{200})");

// One step of one server: "config 3", "started 3", "stopping 3" or "failed 3" (a stop that
// came before its start, as under a sanitizer's slow starts).
const std::regex kStep(
    R"((?:server\[(\d+)\] (config) -> .*)|(?:(started|stopping|failed) (?:to start )?server\[(\d+)\].*))");

/// What the launcher's standard error held: its messages, the children's lines, and the lines
/// that are neither (each a failure).
struct Transcript {
    std::vector<std::string> messages;
    std::size_t childLines = 0;
    std::size_t dropped = 0;  // the sum of every "log: N lines dropped"
    std::vector<std::string> broken;
};

Transcript sortLines(const LauncherProcess& l) {
    Transcript t;
    for (const auto& line : l.lines()) {
        std::smatch m;
        if (std::regex_match(line.text, kChildLine)) {
            ++t.childLines;
            continue;
        }
        if (!std::regex_match(line.text, m, kStampedLine) ||
            !std::regex_match(m[1].str(), kLauncherMessage)) {
            t.broken.push_back(line.text.substr(0, 300));
            continue;
        }
        const std::string msg = m[1].str();
        t.messages.push_back(msg);
        std::smatch d;
        if (std::regex_match(msg, d, kDropped)) {
            t.dropped += std::stoul(d[1].str());
        }
    }
    return t;
}

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l + "\n";
    }
    return out;
}

/// Checks the whole record of a run of `n` servers from start to orderly end: every step's
/// line for every server, "all processes stopped" last, and every missing line counted.
void expectEveryLineOrCounted(const Transcript& t, int n) {
    EXPECT_TRUE(t.broken.empty()) << "lines broken, glued or mixed:\n" << join(t.broken);
    std::map<std::string, int> seen;
    for (const auto& m : t.messages) {
        std::smatch g;
        if (!std::regex_match(m, g, kStep)) {
            ++seen[m];
        } else if (g[1].matched) {
            ++seen[g[2].str() + " " + g[1].str()];
        } else {
            ++seen[g[3].str() + " " + g[4].str()];
        }
    }
    std::size_t missing = 0;
    for (int i = 0; i < n; ++i) {
        const std::string id = std::to_string(i);
        if (seen.count("failed " + id)) {
            missing += seen.count("config " + id) ? 0 : 1;
            continue;
        }
        for (const std::string step : {"config ", "started ", "stopping "}) {
            missing += seen.count(step + id) ? 0 : 1;
        }
    }
    missing += seen.count("shutting down...") ? 0 : 1;
    EXPECT_EQ(missing, t.dropped) << "lines lost without being counted";
    ASSERT_FALSE(t.messages.empty());
    EXPECT_EQ(t.messages.back(), "all processes stopped");
}

// A standard error handed over non-blocking, with a pipe of one page that nobody reads for a
// while: the launcher must wait for it rather than drop what it holds, also at the exit.
struct NonBlockingCase {
    const char* name;
    Clock::duration hold;
    // Stopped while the pipe is still unread: the exit must wait for the reader to come.
    bool stopWhileHeld;
};

void PrintTo(const NonBlockingCase& c, std::ostream* os) {
    *os << c.name;
}

class NonBlockingStderr : public StressTest,
                          public ::testing::WithParamInterface<NonBlockingCase> {};

TEST_P(NonBlockingStderr, EveryLineArrivesOrIsCounted) {
    const auto& c = GetParam();
    constexpr int kServers = 400;
    writeConfig(servers(kServers, "{}"));
    LaunchOptions opts;
    const auto holdMs = std::chrono::duration_cast<std::chrono::milliseconds>(c.hold).count();
    opts.env.push_back({"OVRA_STRESS_STDERR", "hold:" + std::to_string(holdMs) + ":4096:nonblock"});
    const auto t0 = Clock::now();
    auto& l = launch(opts);

    if (c.stopWhileHeld) {
        // The stop comes 3 s before the hold ends, whether every server has started by then or
        // not (starts it cancels are logged as failed): the exit must wait for the reader, and
        // the wait stays within the exit's 5 s limit for a reader that takes nothing. The 5 s
        // before it leave a sanitizer build on a loaded 2-core machine time for its starts.
        const auto stopAt = t0 + c.hold - 3s;
        waitForStartRecords(recordDir(), kServers, stopAt);
        std::this_thread::sleep_until(stopAt);
        ASSERT_LT(Clock::now(), t0 + c.hold - 1s)
            << "the stop came too late to find the pipe still unread: the exit would not have "
               "had to wait";
    } else {
        ASSERT_TRUE(l.waitForMessage(std::regex(R"(started server\[399\] .*)"), c.hold + 30s))
            << l.transcript();
    }
    l.signal(SIGTERM);
    EXPECT_TRUE(l.waitForExactMessage("all processes stopped", c.hold + kExitTimeout))
        << l.transcript();
    EXPECT_EQ(l.waitExit(), "exit status 0");
    expectEveryLineOrCounted(sortLines(l), kServers);
}

INSTANTIATE_TEST_SUITE_P(Stress, NonBlockingStderr,
                         ::testing::Values(NonBlockingCase{"drained_then_stopped", 1500ms, false},
                                           NonBlockingCase{"stopped_while_held", 8s, true}),
                         CaseName());

// 200 children write 10 lines each to the standard error they share with the launcher while a
// slow reader drains it, so the pipe is full and every writer waits for room: a write larger
// than the pipe's atomic size would be split around the others' lines.
TEST_F(StressTest, ChildrenAndLauncherOnASlowStderrNeverMixTheirLines) {
    constexpr std::size_t kServers = 200, kLinesEach = 10;
    writeConfig(servers(kServers, R"({"stderrLines": 10})"));
    LaunchOptions opts;
    opts.env.push_back({"OVRA_STRESS_STDERR", "slow:1024:2"});
    auto& l = launch(opts);
    const auto deadline = Clock::now() + 60s;
    while (sortLines(l).childLines < kServers * kLinesEach && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(l.waitForMessage(std::regex(R"(started server\[199\] .*)"), 30s)) << l.transcript();
    stopOrderly(l);
    const Transcript t = sortLines(l);
    EXPECT_EQ(t.childLines, kServers * kLinesEach);
    expectEveryLineOrCounted(t, kServers);
}

// A large fleet stopped at once, with a reader that takes its log only slowly: the exit waits
// for as long as the reader makes progress, so the whole shutdown record arrives.
TEST_F(StressTest, ASlowReaderGetsTheWholeShutdownOfALargeFleet) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kServers = 500;  // sanitized runs are several times slower
#else
    constexpr int kServers = 2000;
#endif
    writeConfig(servers(kServers, "{}"));
    LaunchOptions opts;
    // About 40 kB/s: a 2,000-server fleet's "stopping" lines alone take two seconds, the start
    // lines before them three more, so the exit waits on the reader for several seconds.
    opts.env.push_back({"OVRA_STRESS_STDERR", "slow:4096:100"});
    auto& l = launch(opts);
    ASSERT_TRUE(waitForStartRecords(recordDir(), kServers, Clock::now() + 60s))
        << startRecordCount(recordDir()) << " of " << kServers << " started";
    const auto stopAt = Clock::now();
    l.signal(SIGTERM);
    EXPECT_TRUE(l.waitForExactMessage("all processes stopped", 60s)) << l.lines().size();
    EXPECT_EQ(l.waitExit(), "exit status 0");
    std::cerr << "the log took " << std::chrono::duration<double>(Clock::now() - stopAt).count()
              << " s to drain after the stop\n";
    const Transcript t = sortLines(l);
    EXPECT_EQ(t.dropped, 0u);
    expectEveryLineOrCounted(t, kServers);
}

}  // namespace
}  // namespace stress
