// The launcher as process 1 of a PID namespace of its own (unshare --pid --fork), as in a
// container without an init: processes that its instances leave behind are re-parented to it,
// and it must reap them without taking the end of one of its own children from its supervisor.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "launcher_spawn.h"
#include "launcher_test.h"

namespace e2e {
namespace {

constexpr int kOrphanMs = 100;

// Four servers and two clients, each leaving an orphan behind at its start; client[0] also ends
// with status 3 right away, so that its end must reach its supervisor, not the orphan reaper.
const std::string kConfig = R"({"servers": [{"orphanMs": 100}, {"orphanMs": 100},
    {"orphanMs": 100}, {"orphanMs": 100}],
  "clients": [{"config": {"orphanMs": 100, "exitAfterMs": 0, "exitStatus": 3}},
              {"config": {"orphanMs": 100}}]})";
const std::vector<std::string> kNames{"server[0]", "server[1]", "server[2]",
                                      "server[3]", "client[0]", "client[1]"};

// Whether this machine lets us make a PID namespace (root, or unprivileged user namespaces).
bool canUnshare(const std::string& unshare) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        execl(unshare.c_str(), unshare.c_str(), "--pid", "--fork", "--mount-proc", "true",
              static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::vector<pid_t> pidList(const std::string& text) {
    std::vector<pid_t> pids;
    std::istringstream in(text);
    for (long pid = 0; in >> pid;) {
        pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
}

// The children of every thread of `pid`, as host pids.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> all;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        for (pid_t c : pidList(readFile(t.path() / "children"))) {
            all.push_back(c);
        }
    }
    return all;
}

struct ChildState {
    pid_t nsPid = 0;  // the pid inside the launcher's namespace, as the launcher logs it
    bool zombie = false;
};

std::optional<ChildState> stateOf(pid_t hostPid) {
    const std::string dir = "/proc/" + std::to_string(hostPid);
    const std::string stat = readFile(dir + "/stat");
    const std::size_t paren = stat.rfind(')');
    const std::string status = readFile(dir + "/status");
    const std::size_t ns = status.find("\nNSpid:");
    if (paren == std::string::npos || ns == std::string::npos) {
        return std::nullopt;  // gone meanwhile
    }
    const std::vector<pid_t> nsPids = pidList(status.substr(ns + 7, status.find('\n', ns + 1)));
    return ChildState{nsPids.empty() ? 0 : nsPids.back(), stat.substr(paren + 2, 1) == "Z"};
}

// Namespace pids of the launcher's children that are zombies now.
std::set<pid_t> zombiesOf(pid_t launcher) {
    std::set<pid_t> zombies;
    for (pid_t c : childrenOf(launcher)) {
        if (const auto s = stateOf(c); s && s->zombie) {
            zombies.insert(s->nsPid);
        }
    }
    return zombies;
}

class PidOneTest : public OnPath {
  protected:
    void SetUp() override {
        unshare_ = findInPath("unshare");
        if (unshare_.empty() || !canUnshare(unshare_)) {
            GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here";
        }
    }

    LauncherProcess& launchAsPidOne() {
        LaunchOptions opts;
        opts.wrapper = {unshare_, "--pid", "--fork", "--mount-proc", "--"};
        return launch(opts);
    }

    /// The launcher's own (host) pid: unshare's one child.
    pid_t launcherPid(const LauncherProcess& l) {
        const std::string children =
            "/proc/" + std::to_string(l.pid()) + "/task/" + std::to_string(l.pid()) + "/children";
        for (auto deadline = Clock::now() + kLineTimeout; Clock::now() < deadline;) {
            if (const auto pids = pidList(readFile(children)); !pids.empty()) {
                return pids.front();
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    std::string unshare_;
};

std::string describe(const std::set<pid_t>& pids, const std::set<pid_t>& orphans) {
    std::string text;
    for (pid_t pid : pids) {
        text += " " + std::to_string(pid) + (orphans.count(pid) != 0 ? " (an orphan)" : "");
    }
    return text;
}

TEST_P(PidOneTest, ReapsOrphansAndStopsInOrder) {
    writeConfig(kConfig);
    auto& l = launchAsPidOne();
    const pid_t launcher = launcherPid(l);
    ASSERT_GT(launcher, 0) << "unshare started no launcher\n" << l.transcript();
    std::set<pid_t> orphans;
    for (const auto& name : kNames) {
        const auto r = startedRecord(l, name);
        ASSERT_TRUE(r);
        ASSERT_NE(r->get("orphan"), "") << name << " left no orphan behind";
        orphans.insert(static_cast<pid_t>(std::stol(r->get("orphan"))));
    }
    EXPECT_TRUE(
        l.waitForExactMessage("client[0] exited with error: exit status 3, restarting in 15s"))
        << l.transcript();
    if (GetParam().filter != nullptr) {
        EXPECT_EQ(pidfdsHeldBy(launcher), 0u) << "the filter did not reach the launcher";
    }

    // Every orphan has ended by now. A zombie that is still there a second later has not been
    // reaped; one that the launcher is just reaping is not counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(kOrphanMs) + 1s);
    const std::set<pid_t> before = zombiesOf(launcher);
    std::this_thread::sleep_for(1s);
    std::set<pid_t> kept;
    for (pid_t pid : zombiesOf(launcher)) {
        if (before.count(pid) != 0) {
            kept.insert(pid);
        }
    }
    EXPECT_TRUE(kept.empty()) << "zombies left unreaped under process 1 (namespace pids):"
                              << describe(kept, orphans);

    ::kill(launcher, SIGTERM);
    const auto shutdown = l.waitForExactMessage("shutting down...");
    ASSERT_TRUE(shutdown) << l.transcript();
    for (const auto& name : kNames) {
        EXPECT_TRUE(
            l.waitForMessage(std::regex("stopping " + escapeRegex(name) + R"( \(pid \d+\))"),
                             kLineTimeout, shutdown->index))
            << l.transcript();
    }
    EXPECT_TRUE(l.waitForExactMessage("all processes stopped", kExitTimeout)) << l.transcript();
    EXPECT_EQ(l.waitExit(), "exit status 0") << l.transcript();
}

// On the pid path the ends of the launcher's own children come through the same waits as the
// orphans', by SIGCHLD: the sweep must tell them apart. The filter is outermost, on unshare too.
INSTANTIATE_TEST_SUITE_P(E2e, PidOneTest, ::testing::Values(kPidfdPath, kPidPath), PathName());

}  // namespace
}  // namespace e2e
