#include "common/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace ovra {
namespace {

class LogFormatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        hadTz_ ? ::setenv("TZ", saved_.c_str(), 1) : ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::string saved_;
    bool hadTz_ = false;
};

TEST_F(LogFormatTest, StampsLocalTimeAndEndsWithOneNewline) {
    // 2026-03-04 05:06:07 UTC: every field padded to two digits.
    const std::time_t t = 1772600767;
    EXPECT_EQ(formatLogLine(t, "hello"), "2026/03/04 05:06:07 hello\n");
    EXPECT_EQ(formatLogLine(t, "hello\n"), "2026/03/04 05:06:07 hello\n");
    EXPECT_EQ(formatLogLine(t, ""), "2026/03/04 05:06:07 \n");
}

TEST_F(LogFormatTest, FollowsTheLocalZone) {
    ::setenv("TZ", "UTC-3", 1);  // three hours east of UTC
    ::tzset();
    EXPECT_EQ(formatLogLine(1772600767, "x"), "2026/03/04 08:06:07 x\n");
}

TEST(LoggerTest, LinesFromManyThreadsNeverMix) {
    testing_support::LogCapture logs;
    const std::string longTail(3000, 'x');  // larger than an atomic pipe write
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &longTail] {
            for (int i = 0; i < 200; ++i) {
                logf("thread %d line %d %s", t, i, longTail.c_str());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(logs.count("thread [0-7] line [0-9]+ x{3000}"), 8u * 200u);
    EXPECT_EQ(logs.messages().size(), 8u * 200u);
}

TEST(LoggerTest, LongMessagesAreNotTruncated) {
    testing_support::LogCapture logs;
    std::string big(100000, 'y');
    logf("%s", big.c_str());
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_EQ(logs.messages()[0], big);
}

TEST(LoggerTest, AFailedWriteIsDroppedQuietly) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // no reader: writes fail with EPIPE (SIGPIPE is ignored below)
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    setLogOutput(fds[1]);
    logLine("nobody reads this");
    setLogOutput(STDERR_FILENO);
    ::sigaction(SIGPIPE, &old, nullptr);
    ::close(fds[1]);
    SUCCEED();
}

}  // namespace
}  // namespace ovra
