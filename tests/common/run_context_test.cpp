/*
 * Checks that cancelling one RunContext reaches its copies, both through the flag and through a
 * descriptor that poll reports as readable, and that a cancel from another thread ends a poll.
 */
#include "common/run_context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace ovra {
namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout makes this a snapshot that does not block.
    return ::poll(&p, 1, 0) == 1;
}

TEST(RunContextTest, CancelIsSharedByCopiesAndIdempotent) {
    RunContext ctx = RunContext::create().value();
    RunContext copy = ctx;
    EXPECT_FALSE(copy.cancelled());
    EXPECT_FALSE(readable(copy.fd()));
    ctx.cancel();
    ctx.cancel();
    EXPECT_TRUE(copy.cancelled());
    EXPECT_TRUE(copy.flag().load());
    EXPECT_TRUE(readable(copy.fd())) << "and stays so, for every watcher";
    EXPECT_TRUE(readable(copy.fd()));
}

TEST(RunContextTest, ACancelFromAnotherThreadWakesAWatcher) {
    RunContext ctx = RunContext::create().value();
    std::thread canceller([ctx] { ctx.cancel(); });
    pollfd p{ctx.fd(), POLLIN, 0};
    // The cancel may come before or after poll starts; ten seconds bounds a missed wake-up.
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    canceller.join();
    EXPECT_TRUE(ctx.cancelled());
}

}  // namespace
}  // namespace ovra
