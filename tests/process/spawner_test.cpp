// The spawner thread: starts come back in the order they were asked for, under their ids; a run
// that is cancelled starts nothing more; a pid stays known until its start is taken.
#include "process/spawner.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "process/process_handle.h"
#include "support/temp_dir.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;

/// Waits for `n` finished starts of `s`, at most 10 s.
std::vector<Spawner::Done> takeAll(Spawner& s, std::size_t n) {
    std::vector<Spawner::Done> all, some;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (all.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{s.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
            s.takeDone(some);
            for (auto& d : some) {
                all.push_back(std::move(d));
            }
        }
    }
    return all;
}

struct Fixture {
    RunContext ctx = RunContext::create().value();
    std::unique_ptr<Spawner> spawner = Spawner::start(ctx, 8).value();
};

TEST(SpawnerTest, StartsComeBackInOrderUnderTheirIds) {
    Fixture f;
    const std::vector<std::string> ok{"/bin/sh", "-c", "exit 0"};
    const std::vector<std::string> missing{"/nonexistent/ovra-server", "-c", "x"};
    f.spawner->request(7, ok);
    f.spawner->request(3, missing);
    f.spawner->request(5, ok);
    std::vector<Spawner::Done> done = takeAll(*f.spawner, 3);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].id, 7u);
    EXPECT_EQ(done[1].id, 3u);
    EXPECT_EQ(done[2].id, 5u);
    EXPECT_TRUE(done[0].child && done[2].child);
    ASSERT_FALSE(done[1].child);
    EXPECT_EQ(done[1].child.error().text(),
              "spawn /nonexistent/ovra-server: No such file or directory");
    for (std::size_t i : {0u, 2u}) {
        ProcessHandle h(std::move(done[i].child).value());
        EXPECT_TRUE(h.wait());
    }
}

TEST(SpawnerTest, NothingStartsOnceTheRunIsCancelled) {
    Fixture f;
    f.ctx.cancel();
    const std::vector<std::string> line{"/bin/sh", "-c", "exit 0"};
    f.spawner->request(0, line);
    std::vector<Spawner::Done> done = takeAll(*f.spawner, 1);
    ASSERT_EQ(done.size(), 1u);
    ASSERT_FALSE(done[0].child);
    EXPECT_EQ(done[0].child.error().text(), "context canceled");
}

// As process 1 the loop reaps whatever it does not own; a child that the spawner has made but
// not handed over yet must not be taken for an orphan.
TEST(SpawnerTest, AStartNotYetTakenOwnsItsPid) {
    Fixture f;
    testing_support::TempDir tmp;
    const std::string pidFile = tmp.path("pid");
    const std::vector<std::string> line{"/bin/sh", "-c",
                                        "echo $$ > " + pidFile + "; exec sleep 100"};
    f.spawner->request(0, line);
    pollfd p{f.spawner->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    pid_t pid = 0;
    for (int i = 0; i < 1000 && pid == 0; ++i) {
        std::ifstream(pidFile) >> pid;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(f.spawner->owns(pid));
    EXPECT_FALSE(f.spawner->owns(pid + 1));
    std::vector<Spawner::Done> done;
    f.spawner->takeDone(done);
    ASSERT_EQ(done.size(), 1u);
    ASSERT_TRUE(done[0].child);
    EXPECT_EQ(done[0].child.value().pid, pid);
    EXPECT_FALSE(f.spawner->owns(pid)) << "taken, it belongs to its record";
    ProcessHandle h(std::move(done[0].child).value());
    EXPECT_TRUE(h.signal(SIGKILL));
    EXPECT_FALSE(h.wait());
}

}  // namespace
}  // namespace ovra
