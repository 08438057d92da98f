#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/log_capture.h"
#include "support/thread_count.h"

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

using testing_support::threadCount;

// The writer's thread starts with the first line after startLogWriter, not with the call: until
// then nothing shares the process's descriptor table, which can still grow at once.
TEST(LoggerTest, TheWriterThreadStartsWithTheFirstLine) {
    testing_support::LogCapture logs;
    const std::size_t before = threadCount();
    startLogWriter();
    EXPECT_EQ(threadCount(), before);
    logLine("first");
    EXPECT_GT(threadCount(), before);  // under ThreadSanitizer, its own thread comes too
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"first"});
}

std::size_t tailLength(int thread, int line) {
    // Mostly a few hundred bytes, now and then more than a pipe takes in one atomic write.
    return line % 50 == 0 ? 5000 : static_cast<std::size_t>((thread * 200 + line) * 31 % 600);
}

// Through the writer thread, which batches what many threads log at once: every line comes out
// whole. The capture drains its pipe all along and the lines fit the pending buffer, so none
// may be dropped.
TEST(LoggerTest, LinesFromManyThreadsNeverMix) {
    startLogWriter();
    testing_support::LogCapture logs;
    const int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                logf("thread %d line %d %s", t, i, std::string(tailLength(t, i), 'x').c_str());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const std::regex threadLine(R"(thread (\d) line (\d+) (x*))");
    const std::regex droppedLine(R"(log: (\d+) lines dropped)");
    std::size_t whole = 0, dropped = 0;
    for (const std::string& m : logs.messages()) {
        std::smatch g;
        if (std::regex_match(m, g, droppedLine)) {
            dropped += std::stoul(g[1].str());
            continue;
        }
        ASSERT_TRUE(std::regex_match(m, g, threadLine)) << m.substr(0, 200);
        EXPECT_EQ(static_cast<std::size_t>(g[3].length()),
                  tailLength(std::stoi(g[1].str()), std::stoi(g[2].str())));
        ++whole;
    }
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(whole, static_cast<std::size_t>(kThreads * kLines));
}

TEST(LoggerTest, LongMessagesAreNotTruncated) {
    testing_support::LogCapture logs;
    std::string big(100000, 'y');
    logf("%s", big.c_str());
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_EQ(logs.messages()[0], big);
}

/// Ignores SIGPIPE for the scope, as the launcher does for its whole life.
class SigpipeIgnored {
  public:
    SigpipeIgnored() {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ign, &old_);
    }
    ~SigpipeIgnored() { ::sigaction(SIGPIPE, &old_, nullptr); }
    SigpipeIgnored(const SigpipeIgnored&) = delete;
    SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

  private:
    struct sigaction old_ {};
};

TEST(LoggerTest, AFailedWriteIsDroppedAndLoggingGoesOn) {
    SigpipeIgnored ignored;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // no reader: the write fails with EPIPE
    setLogOutput(fds[1]);
    logLine("nobody reads this");
    EXPECT_TRUE(flushLog(std::chrono::seconds(5))) << "a failed write counts as dealt with";
    ::close(fds[1]);
    testing_support::LogCapture logs;
    logLine("still logging");
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"still logging"});
}

/// Reads `fd` until `lines` whole lines have come or `limit` has passed.
std::vector<std::string> readLines(int fd, std::size_t lines, std::chrono::milliseconds limit) {
    std::string out;
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < lines && std::chrono::steady_clock::now() < deadline) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);  // non-blocking
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        out.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = out.find('\n')) != std::string::npos; out.erase(0, nl + 1)) {
            got.push_back(out.substr(20, nl - 20));
        }
    }
    return got;
}

// The writer batches the lines of a burst, but never keeps one back: lines logged right after
// a write, while it waits for more, come out without any further line or flush.
TEST(LoggerTest, EveryLineOfABurstComesOutWithoutAFlush) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    ::fcntl(writeEnd.get(), F_SETFL, 0);  // the logger's writes block, as on a real stderr
    startLogWriter();
    setLogOutput(writeEnd.get());

    logLine("first");
    EXPECT_EQ(readLines(readEnd.get(), 1, std::chrono::seconds(10)),
              std::vector<std::string>{"first"});
    std::vector<std::string> burst;
    for (int i = 0; i < 100; ++i) {
        burst.push_back("burst " + std::to_string(i));
        logLine(burst.back());
    }
    EXPECT_EQ(readLines(readEnd.get(), burst.size(), std::chrono::seconds(10)), burst);
    setLogOutput(STDERR_FILENO);
}

// Once the writer task runs, a standard error that nobody drains never holds up a caller: the
// lines that fit wait in the buffer, the rest are counted, and all of that comes out, in order,
// once the pipe is drained.
TEST(LoggerTest, ABlockedOutputNeverBlocksTheCaller) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    startLogWriter();
    setLogOutput(fds[1]);
    // Fill the pipe through a non-blocking description of its own, so that the logger's
    // blocking writes find it full.
    UniqueFd filler(::open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(),
                           O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(filler.valid());
    const std::string chunk(4096, 'f');
    std::size_t filled = 0;
    for (ssize_t w; (w = ::write(filler.get(), chunk.data(), chunk.size())) > 0;) {
        filled += static_cast<std::size_t>(w);
    }

    const std::string text(200, 'x');
    const int kLines = 10000;  // about 2 MB: twice what the buffer holds
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) {
        logf("line %d %s", i, text.c_str());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(flushLog(std::chrono::milliseconds(50))) << "the output is still blocked";

    // Drain: the filler's bytes, then every line that fit, then the count of those that did not.
    std::string out;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
            out.append(buf, static_cast<std::size_t>(n));
        }
    });
    EXPECT_TRUE(flushLog(std::chrono::seconds(10)));
    setLogOutput(STDERR_FILENO);
    filler.reset();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    // In order, and every gap is announced by a count of exactly its size: the writer may take
    // the buffer at any moment (even only after many lines were dropped), so there may be
    // more than one gap, but none unannounced.
    ASSERT_GE(out.size(), filled);
    std::istringstream lines(out.substr(filled));
    int next = 0;
    int written = 0;
    std::size_t dropped = 0;
    const std::regex droppedLine(R"(.{20}log: (\d+) lines dropped)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, droppedLine)) {
            const int count = std::stoi(m[1].str());
            ASSERT_GT(count, 0) << line;
            dropped += static_cast<std::size_t>(count);
            next += count;
            continue;
        }
        ASSERT_EQ(line.substr(20), "line " + std::to_string(next) + " " + text);
        ++next;
        ++written;
    }
    EXPECT_GT(written, 1000) << "the buffer held the lines that fit";
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(next, kLines) << "every line written or counted";
}

// Every write carries whole lines only, at most PIPE_BUF bytes, or one longer line alone: a
// packet socket as the output shows each write as it was made.
TEST(LoggerTest, EachWriteCarriesWholeLinesWithinPipeBuf) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd reader(sv[0]);
    UniqueFd writer(sv[1]);
    startLogWriter();
    setLogOutput(writer.get());

    std::vector<std::string> packets;
    std::thread collect([&] {
        std::vector<char> buf(1 << 20);
        for (ssize_t n; (n = ::recv(reader.get(), buf.data(), buf.size(), 0)) > 0;) {
            packets.emplace_back(buf.data(), static_cast<std::size_t>(n));
        }
    });
    const int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Mostly short lines, with now and then one longer than a pipe's atomic write.
                const std::size_t len = i % 97 == 0 ? 6000 : static_cast<std::size_t>(i % 300);
                logf("thread %d line %d %s", t, i, std::string(len, 'x').c_str());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_TRUE(flushLog(std::chrono::seconds(10)));
    setLogOutput(STDERR_FILENO);
    ::shutdown(writer.get(), SHUT_WR);
    collect.join();

    std::size_t lines = 0;
    std::size_t grouped = 0;
    for (const std::string& p : packets) {
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p.back(), '\n') << "a write ends inside a line";
        const auto n = static_cast<std::size_t>(std::count(p.begin(), p.end(), '\n'));
        EXPECT_TRUE(p.size() <= PIPE_BUF || n == 1)
            << p.size() << " bytes in " << n << " lines in one write";
        lines += n;
        grouped += n > 1 ? 1 : 0;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
    EXPECT_GT(grouped, 0u) << "lines logged together go out together";
}

// A standard error handed over non-blocking, and not read for a while: the writer waits for it
// instead of dropping what it holds, and leaves its flags (the children's too) as they were.
TEST(LoggerTest, ANonBlockingOutputLosesNothingAndKeepsItsFlags) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    ASSERT_GT(::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096), 0);
    startLogWriter();
    setLogOutput(writeEnd.get());

    const int kLines = 2000;  // about 100 kB: many times the pipe, well within the buffer
    std::vector<std::string> want;
    for (int i = 0; i < kLines; ++i) {
        want.push_back("line " + std::to_string(i) + " " + std::string(60, 'n'));
        logLine(want.back());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nobody reads meanwhile
    EXPECT_EQ(readLines(readEnd.get(), want.size(), std::chrono::seconds(20)), want);
    EXPECT_TRUE(flushLog(std::chrono::seconds(10)));
    EXPECT_NE(::fcntl(writeEnd.get(), F_GETFL) & O_NONBLOCK, 0);
    setLogOutput(STDERR_FILENO);
}

// A write that stops with an error after part of a line: the lost lines are counted, and the
// fragment is ended before the count is written, so that no line is glued to it. The file-size
// limit cuts the output short mid-line, then refuses every write until it is lifted.
TEST(LoggerTest, ALineCutOffIsEndedAndTheLostLinesAreCounted) {
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ign, &old);
    UniqueFd out(::memfd_create("ovra-log", MFD_CLOEXEC));
    ASSERT_TRUE(out.valid());
    startLogWriter();
    setLogOutput(out.get());
    logLine("before");
    ASSERT_TRUE(flushLog(std::chrono::seconds(5)));

    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 27 + 30;  // the first line, then 30 bytes of the next
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    logLine("this line is cut off after thirty bytes");
    logLine("and this one is lost whole");
    EXPECT_TRUE(flushLog(std::chrono::seconds(5)));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::sigaction(SIGXFSZ, &old, nullptr);
    logLine("after");
    EXPECT_TRUE(flushLog(std::chrono::seconds(5)));
    setLogOutput(STDERR_FILENO);

    std::string all(4096, '\0');
    all.resize(static_cast<std::size_t>(
        std::max<ssize_t>(0, ::pread(out.get(), all.data(), all.size(), 0))));
    std::vector<std::string> lines;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 4u) << all;
    EXPECT_EQ(lines[0].substr(20), "before");
    EXPECT_EQ(lines[1].size(), 30u) << "the fragment, ended on its own: " << lines[1];
    EXPECT_EQ(lines[2].substr(20), "log: 2 lines dropped");
    EXPECT_EQ(lines[3].substr(20), "after");
}

}  // namespace
}  // namespace ovra
