/*
 * Exercises WaitGroup by waiting for 50 counted tasks and OneShot by firing it from another
 * thread, with limited waits that must fail before the event and succeed after it.
 */
#include "common/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/task.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitReturnsWhenEveryTaskIsDone) {
    auto wg = std::make_shared<WaitGroup>();
    auto hits = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 50; ++i) {
        // Counted before the task starts, so wait() cannot find zero while a task has yet to run.
        wg->add();
        ASSERT_TRUE(startTask([wg, hits] {
            ++*hits;
            wg->done();
        }));
    }
    wg->wait();
    EXPECT_EQ(hits->load(), 50);
}

TEST(WaitGroupTest, WaitForGivesUpAfterItsLimit) {
    WaitGroup wg;
    EXPECT_TRUE(wg.waitFor(0ms));
    wg.add();
    EXPECT_FALSE(wg.waitFor(20ms));
    wg.done();
    EXPECT_TRUE(wg.waitFor(0ms));
}

TEST(OneShotTest, FiredStaysFired) {
    OneShot s;
    EXPECT_FALSE(s.waitFor(10ms));
    std::thread t([&] { s.fire(); });
    EXPECT_TRUE(s.waitFor(10s));
    t.join();
    EXPECT_TRUE(s.fired());
    EXPECT_TRUE(s.waitFor(0ms));
}

}  // namespace
}  // namespace ovra
