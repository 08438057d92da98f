// Starts and restarts against exhausted resources: the descriptor limit (RLIMIT_NOFILE) and the
// per-user task limit (RLIMIT_NPROC, which counts the launcher's threads with its children and
// binds only a user other than root). Every failed start is logged and retried every 15 s, the
// instances that did start run on undisturbed, nothing crashes, and SIGTERM still ends the run
// in order with status 0.
#include <signal.h>

#include <filesystem>
#include <map>
#include <thread>

#include "stress_test.h"

namespace stress {
namespace {

// Bounds around the 15 s restart delay, from the "exited" line to the next attempt's line as
// the test reads them: a line read late on a loaded machine moves either end a little.
constexpr auto kMinDelay = 14500ms;
constexpr auto kMaxDelay = 16500ms;
// How long a test waits for the next attempt, so that a late one fails on the bound above.
constexpr auto kRetryTimeout = 30s;

std::string manyInstances(int servers, int clients) {
    std::string json = R"({"servers": [)";
    for (int i = 0; i < servers; ++i) {
        json += (i ? ", " : "") + std::string("{}");
    }
    json += R"(], "clients": [)";
    for (int i = 0; i < clients; ++i) {
        json += (i ? ", " : "") + std::string(R"({"config": {}})");
    }
    return json + "]}";
}

std::vector<std::string> instanceNames(int servers, int clients) {
    std::vector<std::string> names;
    for (int i = 0; i < servers; ++i) {
        names.push_back("server[" + std::to_string(i) + "]");
    }
    for (int i = 0; i < clients; ++i) {
        names.push_back("client[" + std::to_string(i) + "]");
    }
    return names;
}

enum class Outcome { started, failed };

// The first start outcome of every instance of `names`, once each has one (or at the timeout,
// with fewer entries).
std::map<std::string, Outcome> firstOutcomes(const LauncherProcess& l,
                                             const std::vector<std::string>& names,
                                             Clock::duration timeout) {
    static const std::regex outcome(R"((started|failed to start) (\S+?)(?: \(pid \d+\)|: .*))");
    const auto deadline = Clock::now() + timeout;
    std::map<std::string, Outcome> seen;
    for (;;) {
        seen.clear();
        for (const auto& line : l.lines()) {
            std::smatch m;
            const std::string msg = line.message();
            if (std::regex_match(msg, m, outcome)) {
                seen.try_emplace(m[2].str(),
                                 m[1] == "started" ? Outcome::started : Outcome::failed);
            }
        }
        if (seen.size() >= names.size() || Clock::now() > deadline) {
            return seen;
        }
        std::this_thread::sleep_for(50ms);
    }
}

bool alive(pid_t pid) {
    return !waitGone(pid, 0s);
}

// SIGTERM, then the orderly end with either closing line, status 0, and every child gone from
// the launcher's directory `dir`.
void expectOrderlyEnd(LauncherProcess& l, const std::vector<pid_t>& children,
                      const std::filesystem::path& dir) {
    l.signal(SIGTERM);
    EXPECT_TRUE(l.waitForMessage(
        std::regex("all processes stopped|force killing remaining processes"), kExitTimeout))
        << l.transcript();
    EXPECT_EQ(l.waitExit(), "exit status 0") << l.transcript();
    for (pid_t pid : children) {
        EXPECT_TRUE(waitGoneFrom(pid, dir, 5s)) << "child " << pid << " outlived the launcher";
    }
}

// 30 instances under a limit of 20 descriptors: the launcher holds one pidfd per child, so the
// later starts fail (the pidfd cannot be opened) while the earlier ones run.
TEST_F(StressTest, DescriptorLimitReachedFailedStartsAreRetriedOthersRun) {
    const auto names = instanceNames(15, 15);
    writeConfig(manyInstances(15, 15));
    LaunchOptions opts;
    opts.env.push_back({"OVRA_STRESS_NOFILE", "20"});
    auto& l = launch(opts);

    const auto outcomes = firstOutcomes(l, names, kLineTimeout);
    ASSERT_EQ(outcomes.size(), names.size()) << l.transcript();
    std::string failedName;
    for (const auto& [name, o] : outcomes) {
        if (o == Outcome::failed && failedName.empty()) {
            failedName = name;
        }
    }
    const std::vector<pid_t> running = startedPids(l);
    ASSERT_FALSE(failedName.empty()) << "the limit was never reached\n" << l.transcript();
    ASSERT_FALSE(running.empty()) << l.transcript();
    std::cerr << running.size() << " of " << names.size() << " started under RLIMIT_NOFILE 20\n";

    // The failed instance is retried 15 s after its "exited" line.
    const std::string quoted = escapeRegex(failedName);
    const auto exited = l.waitForExactMessage(failedName + " exited, restarting in 15s");
    ASSERT_TRUE(exited) << l.transcript();
    const auto retry = l.waitForMessage(
        std::regex("(failed to start " + quoted + ": .+|started " + quoted + R"( \(pid \d+\)))"),
        kRetryTimeout, exited->index + 1);
    ASSERT_TRUE(retry) << l.transcript();
    EXPECT_GE(retry->at - exited->at, kMinDelay);
    EXPECT_LT(retry->at - exited->at, kMaxDelay);

    // Those that started still run, and none of them was seen to end.
    for (pid_t pid : running) {
        EXPECT_TRUE(alive(pid)) << "child " << pid << " ended\n" << l.transcript();
    }
    for (const auto& [name, o] : outcomes) {
        if (o == Outcome::started) {
            EXPECT_TRUE(matching(l, std::regex(escapeRegex(name) + " exited.*")).empty())
                << l.transcript();
        }
    }
    // Children whose pidfd could not be opened were reaped, not left as zombies.
    EXPECT_EQ(lingeringZombies(l.pid(), 1s), std::vector<pid_t>{}) << l.transcript();
    expectOrderlyEnd(l, startedPids(l), dir());
}

// A plan that needs more descriptors than the limit allows is said once, before the first start,
// with how many of its instances fit: as many as run at once under the limit, each holding its
// pidfd, beside the launcher's own descriptors and room for one start. Those that do not fit
// fail their starts as any other. The figure is checked against the launcher as /proc shows it
// once every initial start has returned: its own descriptors below the limit, and the room.
struct FitCase {
    const char* name;
    int servers, clients;
    long nofile;
    bool copiedTable;  // close_range refused: each child gets a copy of the table
    bool hideProc;     // an empty tmpfs over the launcher's /proc: the count tries every number
    bool fits;
};

void PrintTo(const FitCase& c, std::ostream* os) {
    *os << c.name;
}

// The launcher's descriptors below `limit`, and how many of them are pidfds.
std::pair<long, long> descriptorsBelow(pid_t pid, long limit) {
    long all = 0, pidfds = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (std::stol(e.path().filename().string()) >= limit) {
            continue;
        }
        ++all;
        pidfds += std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:[pidfd]";
    }
    return {all, pidfds};
}

class PlanFit : public StressTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(PlanFit, APlanPastTheDescriptorLimitIsSaidOnceBeforeTheFirstStart) {
    const auto& c = GetParam();
    const auto names = instanceNames(c.servers, c.clients);
    writeConfig(manyInstances(c.servers, c.clients));
    LaunchOptions opts;
    opts.env.push_back({"OVRA_STRESS_NOFILE", std::to_string(c.nofile)});
    if (c.copiedTable) {
        opts.env.push_back({"OVRA_STRESS_REFUSE", "close_range"});
    }
    if (c.hideProc) {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "hiding /proc needs root";
        }
        opts.env.push_back({"OVRA_STRESS_HIDE_PROC", "1"});
    }
    auto& l = launch(opts);
    const auto outcomes = firstOutcomes(l, names, kLineTimeout);
    ASSERT_EQ(outcomes.size(), names.size()) << l.transcript();
    const auto [held, pidfds] = descriptorsBelow(l.pid(), c.nofile);

    static const std::regex said(R"(descriptor limit (\d+) fits (\d+) of (\d+) instances; )"
                                 R"(raise it \(LimitNOFILE=, ulimit -n\) to run them all)");
    const auto lines = matching(l, said);
    const auto started = matching(l, std::regex(R"(started \S+ \(pid \d+\))"));
    const auto failed = matching(l, std::regex(R"(failed to start \S+: .*)"));
    ASSERT_FALSE(started.empty()) << l.transcript();
    if (c.fits) {
        EXPECT_TRUE(lines.empty()) << l.transcript();
        EXPECT_EQ(started.size(), names.size()) << l.transcript();
        return;
    }
    ASSERT_EQ(lines.size(), 1u) << l.transcript();
    EXPECT_LT(lines[0].index, started[0].index) << l.transcript();
    std::smatch m;
    const std::string text = lines[0].message();
    ASSERT_TRUE(std::regex_match(text, m, said));
    const long limit = std::stol(m[1].str()), fits = std::stol(m[2].str());
    EXPECT_EQ(limit, c.nofile);
    EXPECT_EQ(std::stol(m[3].str()), static_cast<long>(names.size()));
    std::cerr << text << "; " << started.size() << " started at first, " << held
              << " descriptors below the limit, " << pidfds << " of them pidfds\n";
    // Those that fit run; the rest failed on the limit.
    EXPECT_EQ(pidfds, static_cast<long>(started.size()));
    EXPECT_LE(static_cast<long>(started.size()), fits) << l.transcript();
    ASSERT_FALSE(failed.empty()) << l.transcript();
    for (const auto& f : failed) {
        EXPECT_NE(f.text.find("Too many open files"), std::string::npos) << f.text;
    }
    // The figure: the limit less the launcher's own descriptors, less a start's room beyond
    // its pidfd (its pipe's second end; on a copied table both ends until the clone).
    EXPECT_EQ(limit - (held - pidfds) - fits, c.copiedTable ? 2 : 1) << l.transcript();
    expectOrderlyEnd(l, startedPids(l), dir());
}

INSTANTIATE_TEST_SUITE_P(
    Stress, PlanFit,
    ::testing::Values(FitCase{"Fits", 5, 3, 40, false, false, true},
                      FitCase{"DoesNotFit", 30, 10, 40, false, false, false},
                      FitCase{"DoesNotFitCopiedTable", 30, 10, 40, true, false, false},
                      FitCase{"DoesNotFitWithoutProc", 30, 10, 40, false, true, false}),
    CaseName());

// 10 instances for an unprivileged user allowed 8 tasks more than 32 other processes of that
// user hold: the launcher's own two threads (the loop, the log writer) and six children reach
// the limit, so four starts fail, and nothing else may: the launcher creates no thread once it
// runs. Once those processes end, every instance must come to run within one restart delay.
TEST_F(StressTest, TaskLimitReachedNoInstanceLeftUnsupervised) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the launcher as a fresh unprivileged user";
    }
    const auto names = instanceNames(10, 0);
    writeConfig(manyInstances(10, 0));
    const uid_t uid = unusedUid();
    chownTree(dir(), uid);
    const UserReach reach(uid, dir());
    SKIP_UNLESS_REACHED(reach);
    UserProcesses others(uid, 32);
    std::this_thread::sleep_for(200ms);  // until each has become /bin/sleep
    LaunchOptions opts;
    opts.env = reach.env();
    opts.env.push_back({"OVRA_STRESS_UID", std::to_string(uid)});
    opts.env.push_back({"OVRA_STRESS_NPROC", std::to_string(others.tasks() + 8)});
    auto& l = launch(opts);

    const auto outcomes = firstOutcomes(l, names, kLineTimeout);
    ASSERT_EQ(outcomes.size(), names.size()) << l.transcript();
    long failed = 0;
    for (const auto& [name, o] : outcomes) {
        failed += o == Outcome::failed;
    }
    EXPECT_GT(failed, 0) << "the limit was never reached\n" << l.transcript();
    std::cerr << 10 - failed << " of 10 started at the task limit\n";
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(alive(l.pid())) << l.transcript();
    for (pid_t pid : startedPids(l)) {
        EXPECT_TRUE(alive(pid)) << "child " << pid << " ended\n" << l.transcript();
    }

    others.end();
    const auto deadline = Clock::now() + kRetryTimeout + 5s;
    std::vector<std::string> missing;
    do {
        std::this_thread::sleep_for(200ms);
        missing.clear();
        for (const auto& name : names) {
            if (matching(l, std::regex("started " + escapeRegex(name) + R"( \(pid \d+\))"))
                    .empty()) {
                missing.push_back(name);
            }
        }
    } while (!missing.empty() && Clock::now() < deadline);
    std::string list;
    for (const auto& n : missing) {
        list += " " + n;
    }
    EXPECT_TRUE(missing.empty()) << "never started once the limit left room:" << list << "\n"
                                 << l.transcript();
    expectOrderlyEnd(l, startedPids(l), dir());
}

// No task at all beyond the launcher's own: a fresh user allowed one task (RLIMIT_NPROC=1), which
// the launcher is. Nothing can be cloned, neither a thread nor a child: every start fails with
// the clone's own error, is logged as ended, and comes due again 15 s later, while the launcher
// runs on (its log lines written directly, without a writer thread) and stops in order.
TEST_F(StressTest, NoTaskLeftEveryStartFailsAndIsRetried) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the launcher as a fresh unprivileged user";
    }
    writeConfig(R"({"servers": [{}], "clients": [{"config": {}}]})");
    const uid_t uid = unusedUid();
    chownTree(dir(), uid);
    const UserReach reach(uid, dir());
    SKIP_UNLESS_REACHED(reach);
    LaunchOptions opts;
    opts.env = reach.env();
    opts.env.push_back({"OVRA_STRESS_UID", std::to_string(uid)});
    opts.env.push_back({"OVRA_STRESS_NPROC", "1"});
    auto& l = launch(opts);

    const std::vector<std::pair<std::string, std::string>> instances{{"server[0]", kServerProgram},
                                                                     {"client[0]", kClientProgram}};
    for (const auto& [name, program] : instances) {
        const std::regex failed("failed to start " + escapeRegex(name) + ": spawn " +
                                escapeRegex(program) + ": Resource temporarily unavailable");
        const auto first = l.waitForMessage(failed);
        ASSERT_TRUE(first) << l.transcript();
        const auto ended =
            l.waitForExactMessage(name + " exited, restarting in 15s", kLineTimeout, first->index);
        ASSERT_TRUE(ended) << l.transcript();
        const auto again = l.waitForMessage(failed, kRetryTimeout, ended->index);
        ASSERT_TRUE(again) << name << " never came due again\n" << l.transcript();
        const auto delay = again->at - ended->at;
        EXPECT_GE(delay, kMinDelay) << name << "\n" << l.transcript();
        EXPECT_LE(delay, kMaxDelay) << name << "\n" << l.transcript();
    }
    EXPECT_TRUE(alive(l.pid())) << l.transcript();
    EXPECT_TRUE(startedPids(l).empty()) << l.transcript();
    stopOrderly(l);
}

}  // namespace
}  // namespace stress
