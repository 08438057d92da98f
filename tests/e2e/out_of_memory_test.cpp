// An instance killed by the kernel's out-of-memory killer is that instance's end alone: in a
// memory cgroup of the test's own that holds the launcher and its fleet, one client allocates
// past the cgroup's limit; the killer ends it, the launcher restarts it 15 s later, and the
// launcher and the other instances run on with the same pids. Needs a memory cgroup that the
// test can make (root, a writable cgroup file system with the memory controller); skips
// without one. Takes about 17 s, nearly all of it the restart delay.
#include <signal.h>

#include <map>

#include "launcher_spawn.h"
#include "launcher_test.h"
#include "memory_cgroup.h"

namespace e2e {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
// The fleet (the launcher and four stand-ins, their page tables and files) is charged 2.5 MiB,
// each process 3 MiB resident at most; under AddressSanitizer 26 MiB, the launcher 16 MiB, and
// under ThreadSanitizer 44 MiB, the launcher 14 MiB. The allocator, near the limit when the
// killer chooses, is by far the largest in every build.
constexpr std::uint64_t kLimit = 256 * kMiB;
// Past the limit whatever the rest is charged.
constexpr std::uint64_t kAllocate = 2 * kLimit;
// Long enough for the test to see the whole fleet started before the first allocation; the
// restarted client allocates as long after its own start, by when the test has stopped it.
constexpr int kAllocateAfterMs = 1500;

// Bounds around the 15 s restart delay, as in restart_test.cpp.
constexpr auto kMinDelay = 14500ms;
constexpr auto kMaxDelay = 17s;
constexpr auto kRetryTimeout = 30s;

const char* const kSteady[] = {"server[0]", "server[1]", "client[1]"};
const char* const kAllocator = "client[0]";

class OutOfMemory : public LauncherTest {
  protected:
    void SetUp() override {
        shell_ = findInPath("sh");
        if (shell_.empty()) {
            GTEST_SKIP() << "no sh on PATH to move the launcher into the cgroup";
        }
        std::string whyNot;
        cgroup_ = MemoryCgroup::make(kLimit, whyNot);
        if (!cgroup_) {
            GTEST_SKIP() << "no memory cgroup of the test's own: " << whyNot;
        }
    }

    // The launcher joins the cgroup before its exec, so all it starts is charged there.
    LaunchOptions inCgroup() const {
        LaunchOptions opts;
        opts.wrapper = {shell_, "-c", R"(echo $$ > "$0" && exec "$@")",
                        cgroup_->procsFile().string()};
        return opts;
    }

    bool inCgroupNow(pid_t pid) const {
        for (pid_t p : cgroup_->processes()) {
            if (p == pid) {
                return true;
            }
        }
        return false;
    }

    std::string shell_;
    std::unique_ptr<MemoryCgroup> cgroup_;  // emptied and removed before the runs are
};

TEST_F(OutOfMemory, KilledInstanceIsRestartedAfter15sAndTheRestRunOn) {
    writeConfig(R"({"servers": [{}, {}],
                    "clients": [{"config": {"allocateMiB": )" +
                std::to_string(kAllocate / kMiB) + R"(, "allocateAfterMs": )" +
                std::to_string(kAllocateAfterMs) + R"(}}, {"config": {}}]})");
    auto& l = launch(inCgroup());
    std::map<std::string, pid_t> pids;
    for (const char* name : {"server[0]", "server[1]", "client[0]", "client[1]"}) {
        const auto r = startedRecord(l, name);
        ASSERT_TRUE(r);
        pids[name] = r->pid();
    }
    // The allocator may already be gone on a loaded machine: the kill below shows where it ran.
    ASSERT_TRUE(inCgroupNow(l.pid())) << "the launcher runs in " << cgroup_->path();
    for (const char* name : kSteady) {
        EXPECT_TRUE(inCgroupNow(pids[name])) << name << " runs in " << cgroup_->path();
    }
    const std::uint64_t charged = cgroup_->usage();

    const auto exited = l.waitForExactMessage(
        std::string(kAllocator) + " exited with error: signal: killed, restarting in 15s");
    ASSERT_TRUE(exited) << "launcher: " << l.waitExit(0s)
                        << "; out-of-memory kills: " << cgroup_->oomKills().value_or(-1)
                        << "; charged once started: " << charged / kMiB << " MiB of "
                        << kLimit / kMiB << "\n"
                        << l.transcript() << "standard output:\n"
                        << readFile(stdoutFile());
    EXPECT_EQ(cgroup_->oomKills(), 1) << "the kernel's out-of-memory killer ended it";

    const auto started = l.waitForMessage(std::regex(R"(started client\[0\] \(pid (\d+)\))"),
                                          kRetryTimeout, exited->index + 1);
    ASSERT_TRUE(started) << l.transcript();
    EXPECT_GE(started->at - exited->at, kMinDelay);
    EXPECT_LT(started->at - exited->at, kMaxDelay);
    const std::string msg = started->message();
    const pid_t again = static_cast<pid_t>(std::stol(msg.substr(msg.rfind(' ') + 1)));
    EXPECT_NE(again, pids[kAllocator]);
    EXPECT_TRUE(waitForRecord(recordDir(), "ovra-client", again, kLineTimeout));

    EXPECT_TRUE(inCgroupNow(l.pid())) << "the launcher lives on";
    for (const char* name : kSteady) {
        EXPECT_FALSE(waitGone(pids[name], 0s)) << name << " runs on";
    }
    stopOrderly(l);

    // Each steady instance started once, never ended before the stop, and is stopped with the
    // pid it started with.
    for (const char* name : kSteady) {
        long starts = 0;
        for (const auto& line : l.lines()) {
            starts += line.message().starts_with(std::string("started ") + name + " ");
            EXPECT_FALSE(line.message().starts_with(std::string(name) + " exited"))
                << l.transcript();
        }
        EXPECT_EQ(starts, 1) << name << "\n" << l.transcript();
        EXPECT_TRUE(l.waitForExactMessage(
            std::string("stopping ") + name + " (pid " + std::to_string(pids[name]) + ")", 0s))
            << l.transcript();
    }
}

}  // namespace
}  // namespace e2e
