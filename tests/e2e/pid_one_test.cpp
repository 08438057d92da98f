// The launcher as process 1 of a PID namespace of its own (unshare --pid --fork), as in a
// container without an init: processes that its instances leave behind are re-parented to it,
// and it must reap them without taking the end of one of its own children from its supervisor.
// In a namespace of its own a pid can also be handed out again at will, to see that a reaped
// child's pid gets no signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "launcher_spawn.h"
#include "launcher_test.h"

extern char** environ;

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

// Whether a child of `launcher` has the namespace pid `nsPid`, zombie or not.
bool hasChild(pid_t launcher, pid_t nsPid) {
    for (pid_t c : childrenOf(launcher)) {
        if (const auto s = stateOf(c); s && s->nsPid == nsPid) {
            return true;
        }
    }
    return false;
}

/// A process started in the launcher's PID namespace with a pid of the test's choosing: nsenter
/// enters the namespace, and a shell there sets the namespace's last pid (ns_last_pid, Linux
/// 3.3) to one below before it starts `argv`. The shell waits for it; the whole of it ends
/// with the namespace, at the launcher's end, and is reaped when the object goes away.
class ProcessWithPid {
  public:
    ProcessWithPid(const std::string& nsenter, pid_t launcher, pid_t pid,
                   const std::vector<std::string>& env, const std::string& command) {
        const std::string script = "echo " + std::to_string(pid - 1) +
                                   " >/proc/sys/kernel/ns_last_pid && { " + command + " & wait; }";
        std::vector<std::string> args{
            nsenter, "--target", std::to_string(launcher), "--pid", "--", "/bin/sh", "-c", script};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> vars(env);
        for (char** e = environ; *e != nullptr; ++e) {
            vars.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (auto& v : vars) {
            envp.push_back(v.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, nsenter.c_str(), &files, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&files);
    }
    ~ProcessWithPid() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ProcessWithPid(const ProcessWithPid&) = delete;
    ProcessWithPid& operator=(const ProcessWithPid&) = delete;

  private:
    pid_t pid_ = -1;
};

// An instance that has ended and been reaped is no longer the launcher's to signal: its pid,
// given to another process, must get nothing at the shutdown. On the pidfd path the pidfd
// names only the ended child; on the pid path the record knows it reaped that pid. The other
// server takes its time to stop, so that a stray SIGTERM has the time to be recorded.
TEST_P(PidOneTest, APidTakenAgainGetsNoSignal) {
    const std::string nsenter = findInPath("nsenter");
    if (nsenter.empty()) {
        GTEST_SKIP() << "no nsenter here";
    }
    writeConfig(R"({"servers": [{"exitAfterMs": 0, "exitStatus": 3}, {"termLingerMs": 1000}]})");
    auto& l = launchAsPidOne();
    const pid_t launcher = launcherPid(l);
    ASSERT_GT(launcher, 0) << "unshare started no launcher\n" << l.transcript();
    const auto ended = l.waitStarted("server[0]");
    ASSERT_TRUE(ended && startedRecord(l, "server[1]")) << l.transcript();
    ASSERT_TRUE(
        l.waitForExactMessage("server[0] exited with error: exit status 3, restarting in 15s"))
        << l.transcript();
    for (auto deadline = Clock::now() + 5s; hasChild(launcher, *ended);) {
        ASSERT_LT(Clock::now(), deadline) << "the ended server is left unreaped";
        std::this_thread::sleep_for(10ms);
    }

    const auto bystanderRecords = dir() / "bystander";
    std::filesystem::create_directory(bystanderRecords);
    writeFile(dir() / "bystander.json", "{}");
    const ProcessWithPid bystander(nsenter, launcher, *ended,
                                   {"OVRA_STANDIN_RECORD_DIR=" + bystanderRecords.string()},
                                   kClientProgram + " -c " + (dir() / "bystander.json").string());
    if (!waitForRecord(bystanderRecords, "ovra-client", *ended, kLineTimeout)) {
        GTEST_SKIP() << "no process could be given pid " << *ended << " in the namespace";
    }

    ::kill(launcher, SIGTERM);
    EXPECT_TRUE(l.waitForExactMessage("all processes stopped", kExitTimeout)) << l.transcript();
    EXPECT_EQ(l.waitExit(), "exit status 0") << l.transcript();
    EXPECT_TRUE(
        l.waitForExactMessage("stopping server[0] (pid " + std::to_string(*ended) + ")", 0s))
        << l.transcript();
    EXPECT_FALSE(hasRecord(bystanderRecords, "ovra-client", *ended, ".term"))
        << "the process that took the ended server's pid got its SIGTERM";
}

// On the pid path the ends of the launcher's own children come through the same waits as the
// orphans', by SIGCHLD: the sweep must tell them apart. The filter is outermost, on unshare too.
INSTANTIATE_TEST_SUITE_P(E2e, PidOneTest, ::testing::Values(kPidfdPath, kPidPath), PathName());

}  // namespace
}  // namespace e2e
