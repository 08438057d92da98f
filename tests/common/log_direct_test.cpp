// The logger without its writer thread, as before startLogWriter or while the system refuses the
// thread: each line is written at once, by a write that never waits. A line the output cannot
// take is dropped and counted, the count is reported once the output takes lines again, every
// line stays whole and in order, the flush waits only as long as its stall, and a refused thread
// is tried again later, not with every line. This process never runs the writer thread itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/nonblocking_write.h"
#include "common/unique_fd.h"
#include "support/output_ends.h"
#include "support/thread_count.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing_support::Ends;
using testing_support::namedFifo;
using testing_support::streamSocket;

/// A pipe of one page; the logger's end stays blocking.
Ends smallPipe() {
    return testing_support::smallPipe();
}

/// Fills `fd` to the brim with lines of 64 bytes; how many bytes went in.
std::size_t fill(int fd) {
    NonBlockingWriter w(fd);
    const std::string line = std::string(63, '#') + "\n";
    std::size_t filled = 0;
    for (ssize_t n; (n = w.write(line)) > 0;) {
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

/// Whether `line` starts with a stamp "YYYY/MM/DD HH:MM:SS " (no regex: lines run long).
bool stamped(const std::string& line) {
    static const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? (line[i] < '0' || line[i] > '9') : line[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

/// The messages of `text`, stamps checked and removed; "#" filler lines left out.
std::vector<std::string> messagesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#")) {
            continue;
        }
        out.push_back(stamped(line) ? line.substr(20) : "unstamped: " + line.substr(0, 100));
    }
    return out;
}

/// Runs `body` on a thread of its own; false if it has not returned within `limit` (it is then
/// freed by draining `reader` until it returns).
bool returnsWithin(const std::function<void()>& body, Clock::duration limit, int reader) {
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(limit) == std::future_status::ready) {
        return true;
    }
    while (done.wait_for(10ms) != std::future_status::ready) {
        readAll(reader);
    }
    return false;
}

struct OutputCase {
    const char* name;
    std::function<Ends()> make;
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class DirectLog : public testing::TestWithParam<OutputCase> {
  protected:
    void TearDown() override { setLogOutput(STDERR_FILENO); }
};

// An output that takes nothing (a full pipe nobody reads): a thousand lines go by at once, all
// counted; the flush gives up after its stall; once the output is drained, the next line comes
// after the count.
TEST_P(DirectLog, AFullOutputNeverHoldsUpTheCallerAndTheCountComesOnceItDrains) {
    Ends e = GetParam().make();
    ASSERT_TRUE(e.reader.valid() && e.writer.valid());
    const std::size_t filled = fill(e.writer.get());
    ASSERT_GT(filled, 0u);
    setLogOutput(e.writer.get());

    const bool returned = returnsWithin(
        [] {
            for (int i = 0; i < 1000; ++i) {
                logf("line %d %s", i, std::string(100, 'x').c_str());
            }
        },
        10s, e.reader.get());
    ASSERT_TRUE(returned) << "logging waited for the full output";
    const auto t0 = Clock::now();
    EXPECT_TRUE(flushLog(300ms)) << "every line was dealt with: counted";
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 250ms) << "the flush did not wait for the count to go out";
    EXPECT_LT(took, 5s);

    EXPECT_EQ(readAll(e.reader.get()).size(), filled) << "a line went into the full output";
    logLine("after");
    EXPECT_TRUE(flushLog(5s));
    EXPECT_EQ(messagesOf(readAll(e.reader.get())),
              (std::vector<std::string>{"log: 1000 lines dropped", "after"}));
}

// A line longer than the output takes at once goes out in parts but whole: the lines logged
// while its rest is owed are counted, and the count comes after it, in order.
TEST_P(DirectLog, ALineTheOutputTakesInPartsStaysWholeAndInOrder) {
    Ends e = GetParam().make();
    ASSERT_TRUE(e.reader.valid() && e.writer.valid());
    setLogOutput(e.writer.get());
    const std::string longText(20000, 'y');
    ASSERT_TRUE(returnsWithin(
        [&] {
            logLine(longText);
            logLine("while owed 1");
            logLine("while owed 2");
        },
        10s, e.reader.get()))
        << "logging waited for the output to take the whole line";
    std::string got;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            got += readAll(e.reader.get());
            std::this_thread::sleep_for(1ms);
        }
        got += readAll(e.reader.get());
    });
    EXPECT_TRUE(flushLog(5s));
    logLine("after");
    EXPECT_TRUE(flushLog(5s));
    stop = true;
    reader.join();
    EXPECT_EQ(messagesOf(got),
              (std::vector<std::string>{longText, "log: 2 lines dropped", "after"}));
}

INSTANTIATE_TEST_SUITE_P(Outputs, DirectLog,
                         testing::Values(OutputCase{"Pipe", smallPipe},
                                         OutputCase{"NamedFifo", namedFifo},
                                         OutputCase{"StreamSocket", streamSocket}),
                         [](const testing::TestParamInfo<OutputCase>& p) { return p.param.name; });

using testing_support::threadCount;

/// In a child process run as a user of its own whose task limit the child already reaches: the
/// writer thread is refused, a line right after the limit is raised does not try again, a line
/// a second later does and gets the thread. 0, or the step that went wrong.
int refusedThenRetried(uid_t uid) {
    UniqueFd out(::memfd_create("ovra-log", MFD_CLOEXEC));
    setLogOutput(out.get());
    const auto tasks = static_cast<rlim_t>(threadCount());
    const rlimit reached{tasks, tasks + 10};
    if (::setrlimit(RLIMIT_NPROC, &reached) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
        return 10;
    }
    startLogWriter();
    logLine("refused");
    if (threadCount() != tasks) {
        return 11;  // the thread was not refused
    }
    const auto refusedAt = Clock::now();
    const rlimit room{tasks + 10, tasks + 10};
    if (::setrlimit(RLIMIT_NPROC, &room) != 0) {
        return 12;
    }
    logLine("too soon");
    if (Clock::now() - refusedAt < 900ms && threadCount() != tasks) {
        return 13;  // tried again with every line
    }
    std::this_thread::sleep_for(1100ms);
    logLine("retried");
    if (threadCount() != tasks + 1) {
        return 14;  // never tried again
    }
    flushLog(5s);
    std::string all(4096, '\0');
    all.resize(static_cast<std::size_t>(
        std::max<ssize_t>(0, ::pread(out.get(), all.data(), all.size(), 0))));
    return messagesOf(all) == std::vector<std::string>{"refused", "too soon", "retried"} ? 0 : 15;
}

TEST(DirectLogThread, ARefusedWriterThreadIsTriedAgainAtMostOnceASecond) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as a user of its own";
    }
    // A user id far from any real one, different in every run.
    const auto uid = static_cast<uid_t>(0x7f000000u + static_cast<unsigned>(::getpid()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(refusedThenRetried(uid));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10 set-up, 11 not refused, 12 raise, 13 tried with every line, 14 never tried "
           "again, 15 lines lost";
}

}  // namespace
}  // namespace ovra
