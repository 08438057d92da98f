// An exec that an on-access scanner holds (fanotify's FAN_OPEN_EXEC_PERM, which keeps the exec
// waiting until the scanner answers) holds up only its own instance: another instance that
// ends meanwhile is restarted on time, and SIGTERM still ends the run at once. The held program
// is a copy of the server stand-in, bound over the server's path in the launcher's own mount
// namespace; the test is the scanner, and answers for that copy alone.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "stress_test.h"

namespace stress {
namespace {

/// A scanner for one file's execs: it lets the first `allowed` through and holds every later
/// one, unanswered, until the object goes away (closing the group lets them through).
class ExecGate {
  public:
    /// Invalid (see error()) when fanotify's permission events are not available here.
    ExecGate(const std::filesystem::path& file, int allowed) : allowed_(allowed) {
        group_.reset(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                     O_RDONLY | O_CLOEXEC | O_LARGEFILE));
        if (!group_.valid()) {
            error_ = errno;
            return;
        }
        if (::fanotify_mark(group_.get(), FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, AT_FDCWD,
                            file.c_str()) != 0) {
            error_ = errno;
            group_.reset();
            return;
        }
        int stop[2];
        if (::pipe2(stop, O_CLOEXEC) != 0) {
            error_ = errno;
            group_.reset();
            return;
        }
        stopRead_.reset(stop[0]);
        stopWrite_.reset(stop[1]);
        thread_ = std::thread(&ExecGate::answer, this);
    }

    ~ExecGate() {
        if (thread_.joinable()) {
            (void)!::write(stopWrite_.get(), "x", 1);
            thread_.join();
        }
    }
    ExecGate(const ExecGate&) = delete;
    ExecGate& operator=(const ExecGate&) = delete;

    bool valid() const { return group_.valid(); }
    int error() const { return error_; }

    /// The processes whose exec is held now, and when the first was held.
    struct Held {
        std::vector<pid_t> pids;
        Clock::time_point since{};
    };
    Held held() const {
        std::lock_guard lock(mu_);
        return held_;
    }

    /// Waits until an exec is held; false at the timeout.
    bool waitHeld(Clock::duration timeout) const {
        for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
            if (!held().pids.empty()) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

  private:
    void answer() {
        alignas(fanotify_event_metadata) char buf[4096];
        for (;;) {
            pollfd fds[2] = {{group_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            const ssize_t n = ::read(group_.get(), buf, sizeof buf);
            if (n <= 0) {
                continue;  // EAGAIN, EINTR
            }
            auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t left = n; FAN_EVENT_OK(ev, left); ev = FAN_EVENT_NEXT(ev, left)) {
                if (ev->fd < 0) {
                    continue;
                }
                UniqueFd file(ev->fd);
                if (seen_++ < allowed_) {
                    const fanotify_response allow{ev->fd, FAN_ALLOW};
                    (void)!::write(group_.get(), &allow, sizeof allow);
                    continue;
                }
                std::lock_guard lock(mu_);
                if (held_.pids.empty()) {
                    held_.since = Clock::now();
                }
                held_.pids.push_back(ev->pid);
                heldFiles_.push_back(std::move(file));  // unanswered while it is open
            }
        }
    }

    const int allowed_;
    int seen_ = 0;
    int error_ = 0;
    UniqueFd group_;
    UniqueFd stopRead_, stopWrite_;
    mutable std::mutex mu_;
    Held held_;
    std::vector<UniqueFd> heldFiles_;
    std::thread thread_;
};

// server[0] ends at once; its restart's exec is held from then on. client[0] ends after that
// hold began, and must be restarted 15 s after its end all the same; SIGTERM then kills the
// held start and ends the run in order.
TEST_F(StressTest, HeldExecHoldsUpOnlyItsOwnInstance) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for fanotify and a private mount namespace";
    }
    const auto copy = dir() / "held" / "ovra-server";
    std::filesystem::create_directory(copy.parent_path());
    std::filesystem::copy_file(kServerProgram, copy);
    ExecGate gate(copy, 1);  // the initial start goes through, its restart is held
    if (!gate.valid()) {
        GTEST_SKIP() << "fanotify permission events are not available: "
                     << std::strerror(gate.error());
    }
    writeConfig(R"({"servers": [{"exitAfterMs": 300}],
                    "clients": [{"config": {"exitAfterMs": 17000}}]})");
    LaunchOptions opts;
    opts.env.push_back({"OVRA_STRESS_BIND", copy.string() + ":" + kServerProgram});
    auto& l = launch(opts);

    const auto serverEnded = l.waitForExactMessage("server[0] exited, restarting in 15s");
    ASSERT_TRUE(serverEnded) << l.transcript();
    ASSERT_TRUE(gate.waitHeld(15s + kLineTimeout)) << "the restart's exec never came\n"
                                                   << l.transcript();
    const auto clientEnded = l.waitForExactMessage("client[0] exited, restarting in 15s",
                                                   kLineTimeout, serverEnded->index);
    ASSERT_TRUE(clientEnded) << l.transcript();
    ASSERT_LT(gate.held().since, clientEnded->at)
        << "client[0] was meant to end while server[0]'s exec was held\n"
        << l.transcript();
    const auto clientRestarted = l.waitForMessage(std::regex(R"(started client\[0\] \(pid \d+\))"),
                                                  15s + kLineTimeout, clientEnded->index);
    ASSERT_TRUE(clientRestarted) << "client[0]'s restart waited on server[0]'s exec\n"
                                 << l.transcript();
    const auto delay = clientRestarted->at - clientEnded->at;
    EXPECT_GE(delay, 14500ms) << l.transcript();
    EXPECT_LE(delay, 16500ms) << l.transcript();
    EXPECT_TRUE(matching(l, std::regex(R"(started server\[0\].*)"), serverEnded->index).empty())
        << "server[0]'s exec was meant to be held still\n"
        << l.transcript();

    const std::string restartedMsg = clientRestarted->message();
    const auto restartedPid =
        static_cast<pid_t>(std::stol(restartedMsg.substr(restartedMsg.rfind(' ') + 1)));
    ASSERT_FALSE(waitGoneFrom(restartedPid, dir(), 0s)) << "client[0]'s restart is not running";

    const auto t0 = Clock::now();
    l.signal(SIGTERM);
    EXPECT_TRUE(l.waitForExactMessage("all processes stopped", 11s)) << l.transcript();
    EXPECT_EQ(l.waitExit(11s), "exit status 0") << l.transcript();
    const auto took = Clock::now() - t0;
    EXPECT_LT(took, 11s) << l.transcript();
    std::cerr << "held exec: client[0] restarted "
              << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()
              << " ms after its end; SIGTERM to exit in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    for (pid_t pid : startedPids(l)) {
        EXPECT_TRUE(waitGoneFrom(pid, dir(), 5s))
            << "child " << pid
            << " outlived the run: " << readFile("/proc/" + std::to_string(pid) + "/stat")
            << l.transcript();
    }
    for (pid_t pid : gate.held().pids) {
        EXPECT_TRUE(waitGoneFrom(pid, dir(), 5s))
            << "the held start " << pid
            << " outlived the run: " << readFile("/proc/" + std::to_string(pid) + "/stat")
            << l.transcript();
    }
}

// Every server's start returns before the first client is cloned: with server[0]'s initial exec
// held, the launcher has no other child, however long the hold; once it is let through, the
// clients start, and their lines follow the server's.
TEST_F(StressTest, HeldServerExecHoldsBackEveryClient) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for fanotify and a private mount namespace";
    }
    const auto copy = dir() / "held" / "ovra-server";
    std::filesystem::create_directory(copy.parent_path());
    std::filesystem::copy_file(kServerProgram, copy);
    auto gate = std::make_unique<ExecGate>(copy, 0);
    if (!gate->valid()) {
        GTEST_SKIP() << "fanotify permission events are not available: "
                     << std::strerror(gate->error());
    }
    writeConfig(R"({"servers": [{}], "clients": [{"config": {}}, {"config": {}}]})");
    LaunchOptions opts;
    opts.env.push_back({"OVRA_STRESS_BIND", copy.string() + ":" + kServerProgram});
    auto& l = launch(opts);

    ASSERT_TRUE(gate->waitHeld(kLineTimeout)) << "server[0]'s exec never came\n" << l.transcript();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(childrenOf(l.pid()).size(), 1u)
        << "a client was cloned while server[0]'s exec was held\n"
        << l.transcript();
    EXPECT_TRUE(matching(l, std::regex("started .*")).empty()) << l.transcript();

    gate.reset();  // lets the exec through
    const auto server = l.waitForMessage(std::regex(R"(started server\[0\] \(pid \d+\))"));
    ASSERT_TRUE(server) << l.transcript();
    const auto client = l.waitForMessage(std::regex(R"(started client\[1\] \(pid \d+\))"),
                                         kLineTimeout, server->index);
    ASSERT_TRUE(client) << l.transcript();
    EXPECT_EQ(matching(l, std::regex(R"(started client\[0\] \(pid \d+\))"), server->index).size(),
              1u)
        << l.transcript();

    l.signal(SIGTERM);
    EXPECT_TRUE(l.waitForExactMessage("all processes stopped", 11s)) << l.transcript();
    EXPECT_EQ(l.waitExit(11s), "exit status 0") << l.transcript();
    for (pid_t pid : startedPids(l)) {
        EXPECT_TRUE(waitGoneFrom(pid, dir(), 5s)) << "child " << pid << " outlived the run";
    }
}

}  // namespace
}  // namespace stress
