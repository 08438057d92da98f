#include "common/run_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ovra {
namespace {

using namespace std::chrono_literals;

TEST(RunContextTest, CancelIsSharedByCopiesAndIdempotent) {
    RunContext ctx;
    RunContext copy = ctx;
    EXPECT_FALSE(copy.cancelled());
    ctx.cancel();
    ctx.cancel();
    EXPECT_TRUE(copy.cancelled());
    EXPECT_TRUE(copy.token().stop_requested());
}

TEST(RunContextTest, WaitForReturnsFalseWhenTheTimerFires) {
    RunContext ctx;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ctx.waitFor(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

TEST(RunContextTest, CancelWakesEveryWaiterAtOnce) {
    RunContext ctx;
    std::atomic<int> woken{0};
    std::thread a([&] {
        ctx.waitCancelled();
        ++woken;
    });
    std::thread b([&] {
        if (ctx.waitFor(1h)) {
            ++woken;
        }
    });
    std::this_thread::sleep_for(20ms);
    auto t0 = std::chrono::steady_clock::now();
    ctx.cancel();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(RunContextTest, WaitingOnACancelledContextReturnsAtOnce) {
    RunContext ctx;
    ctx.cancel();
    ctx.waitCancelled();
    EXPECT_TRUE(ctx.waitFor(1h));
}

}  // namespace
}  // namespace ovra
