/*
 * Runs real children and checks what a handle reports about them: the text for each way of ending,
 * the answer to a wait or signal after the reap, and the errors of a spawn that can't succeed. A
 * command line goes through spawnChild into a handle, and the wait's outcome is compared with the
 * expected text. Where the check has to happen inside the child, its script's exit status carries
 * the verdict back. Tests that change process-wide state spawn while it is in force and restore it
 * before an assertion can return early.
 */
#include "process/process_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "process/spawn.h"
#include "process/spawn_support.h"
#include "support/printable.h"
#include "support/temp_dir.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;
using testing_support::spawnChild;

std::vector<std::string> shell(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

// A failed spawn is recorded as a test failure and gives nullopt, since gtest's ASSERT macros
// can't be used in a function that returns a value. Callers must therefore check the optional
// before they dereference it.
std::optional<ProcessHandle> mustStart(const std::vector<std::string>& cmdLine) {
    Result<SpawnedChild> child = spawnChild(cmdLine);
    EXPECT_TRUE(child) << child.error().text();
    if (!child) {
        return std::nullopt;
    }
    return std::optional<ProcessHandle>(std::in_place, std::move(child).value());
}

struct OutcomeCase {
    const char* script;
    const char* outcome;  // "" for success
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << testing_support::printable(c.script);
}

class OutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeTest, WaitDescribesHowTheChildEnded) {
    auto h = mustStart(shell(GetParam().script));
    ASSERT_TRUE(h);
    Status st = h->wait();
    if (*GetParam().outcome == '\0') {
        EXPECT_TRUE(st) << st.error().text();
    } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), GetParam().outcome);
    }
}

// $$ is the shell's own pid, so each kill ends the very process the handle waits for, and the
// outcome is a signal instead of an exit status.
INSTANTIATE_TEST_SUITE_P(Ends, OutcomeTest,
                         ::testing::Values(OutcomeCase{"exit 0", ""},
                                           OutcomeCase{"exit 3", "exit status 3"},
                                           OutcomeCase{"exit 255", "exit status 255"},
                                           OutcomeCase{"kill -TERM $$", "signal: terminated"},
                                           OutcomeCase{"kill -KILL $$", "signal: killed"},
                                           OutcomeCase{"kill -INT $$", "signal: interrupt"},
                                           OutcomeCase{"kill -HUP $$", "signal: hangup"}));

TEST(ProcessHandleTest, SecondWaitFailsAtOnce) {
    auto h = mustStart(shell("exit 0"));
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->wait());
    auto t0 = std::chrono::steady_clock::now();
    Status again = h->wait();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "wait already called");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// Once the child is reaped the kernel may give its pid to another process, so a late signal has to
// be refused.
TEST(ProcessHandleTest, SignalAfterReapSendsNothing) {
    auto h = mustStart(shell("exit 0"));
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->wait());
    Status st = h->signal(SIGTERM);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "process already finished");
}

TEST(ProcessHandleTest, SignalReachesAChildThatIsBeingWaitedFor) {
    auto h = mustStart({"/bin/sleep", "100"});
    ASSERT_TRUE(h);
    // Written by the waiter thread and read only after join, so it needs no lock.
    Status outcome;
    std::thread waiter([&] { outcome = h->wait(); });
    // Makes it likely, not certain, that the waiter is already blocked; the expected outcome is
    // the same in either order.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(h->signal(SIGTERM));
    waiter.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "signal: terminated");
}

class SpawnFailureTest : public ::testing::Test {
  protected:
    testing_support::TempDir tmp_;
    // Has to stay below tmp_: members are initialised in declaration order, and this one reads it.
    const std::string& dir_ = tmp_.path();
};

TEST_F(SpawnFailureTest, MissingOrNonExecutableProgramFails) {
    const std::string missing = dir_ + "/ovra-server";
    Result<SpawnedChild> h = spawnChild({missing, "-c", "x"});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), "spawn " + missing + ": No such file or directory");

    const std::string plain = dir_ + "/plain";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // and only its missing execute bit can stop it.
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    ::chmod(plain.c_str(), 0644);
    h = spawnChild({plain});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), "spawn " + plain + ": Permission denied");
}

TEST_F(SpawnFailureTest, NoSearchPathIsUsed) {
    Result<SpawnedChild> h = spawnChild({"sh", "-c", "exit 0"});
    EXPECT_FALSE(h) << "a bare name must not be looked up on PATH";
}

TEST(ProcessHandleTest, AnArgumentWithANulByteIsNeverPassedTruncated) {
    Result<SpawnedChild> h = spawnChild({"/bin/echo", std::string("10.0.0.1\0evil", 13)});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), "argument 1 contains a NUL byte");
}

// The child must not inherit the launcher's descriptors, signal mask or ignored signals. Each
// check execs straight into the program that inspects itself, so that no shell of the test's
// own changes the mask meanwhile.
class CleanChildTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CleanChildTest, ChildStartsClean) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ign {
    }, oldPipe{};
    // An ignored signal stays ignored across exec, while a handler is reset to the default, so
    // SIG_IGN is the disposition that could leak.
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &oldPipe);

    std::string script = GetParam();
    const std::string marker = "LEAKED";
    // With descriptor 5, "fd/LEAKED" becomes "fd/5"; scripts without the marker run unchanged.
    if (auto at = script.find(marker); at != std::string::npos) {
        script.replace(at, marker.size(), std::to_string(leaked));
    }
    auto h = mustStart(shell(script));
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(leaked);
    ASSERT_TRUE(h);
    Status st = h->wait();
    EXPECT_TRUE(st) << script << ": " << st.error().text();
}

// The masks are hexadecimal with bit N-1 for signal N: on x86-64, leaked SIGUSR1 and SIGTERM would
// show as 4200 and SIGPIPE as 1000. The readlink checks name $$ because inside $(...) stdout is
// the substitution's pipe.
INSTANTIATE_TEST_SUITE_P(
    Checks, CleanChildTest,
    ::testing::Values("exec test ! -e /proc/self/fd/LEAKED",
                      "exec grep -q 'SigBlk:[[:space:]]*0*$' /proc/self/status",
                      "exec grep -q 'SigIgn:[[:space:]]*0*$' /proc/self/status",
                      "test \"$(readlink /proc/$$/fd/0)\" = /dev/null",
                      "test \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$PPID/fd/1)\""));

// The launcher raises its own descriptor limit for its pidfds; each child gets back the soft
// limit the launcher inherited.
TEST(DescriptorLimitTest, ChildrenGetTheInheritedSoftLimitBack) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 64) {
        GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
    }
    // Only the soft limit drops; an unprivileged process could not raise a lowered hard limit
    // again.
    const rlimit lowered{64, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    raiseDescriptorLimit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);

    auto h = mustStart(shell("test \"$(ulimit -n)\" = 64"));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(h);
    Status st = h->wait();
    EXPECT_TRUE(st) << st.error().text();
}

// The second argument is an exit status for CLD_EXITED and a signal number otherwise. Calling the
// function directly avoids depending on whether this machine writes core dumps.
TEST(DescribeExitTest, CoreDumpsAreNamed) {
    EXPECT_EQ(describeExit(CLD_DUMPED, SIGSEGV), "signal: segmentation fault (core dumped)");
    EXPECT_EQ(describeExit(CLD_KILLED, SIGABRT), "signal: aborted");
    EXPECT_EQ(describeExit(CLD_EXITED, 1), "exit status 1");
}

}  // namespace
}  // namespace ovra
