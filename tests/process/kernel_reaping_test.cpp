// The shutdown's reaping left to the kernel: while it lasts an ended child leaves no zombie and
// its wait finds nothing (ECHILD); afterwards SIGCHLD's disposition is as it was, and an ended
// child waits to be reaped again.
#include "process/kernel_reaping.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace ovra {
namespace {

// The errno of a blocking wait for a child that exits at once, or 0 when it was reaped.
int waitErrnoOfAnEndedChild() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(3);
    }
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return got == pid ? 0 : errno;
}

TEST(KernelReapingTest, TheKernelReapsOnlyWhileItLasts) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &before), 0);
    ASSERT_EQ(before.sa_flags & SA_NOCLDWAIT, 0);
    {
        KernelReaping reaping;
        EXPECT_EQ(waitErrnoOfAnEndedChild(), 0) << "not begun: the wait reaps";
        reaping.begin();
        EXPECT_EQ(waitErrnoOfAnEndedChild(), ECHILD) << "begun: the kernel reaped it";
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &after), 0);
    EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, 0);  // (the C library adds SA_RESTORER to any)
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_EQ(waitErrnoOfAnEndedChild(), 0) << "ended: the wait reaps again";
}

}  // namespace
}  // namespace ovra
