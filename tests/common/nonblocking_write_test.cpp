// Writes that never wait, on each kind of output a standard error can be, in each way a write
// is kept from waiting: an output that takes nothing more gets EAGAIN at once, a write of a
// line to a pipe goes whole or not at all, and the output takes writes again once drained.
#include "common/nonblocking_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "support/output_ends.h"

namespace ovra {
namespace {

using Way = NonBlockingWriter::Way;
using namespace std::chrono_literals;

using testing_support::Ends;
using testing_support::namedFifo;
using testing_support::smallPipe;
using testing_support::streamSocket;
using testing_support::terminal;

struct OutputCase {
    const char* name;
    std::function<Ends()> make;
    std::optional<Way> force;  // else the way chosen for the output
    bool atomicLines;          // a pipe: a line goes whole or not at all
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class NonBlockingWrite : public testing::TestWithParam<OutputCase> {};

std::size_t drain(int fd) {
    std::size_t total = 0;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        total += static_cast<std::size_t>(n);
    }
    return total;
}

TEST_P(NonBlockingWrite, AFullOutputRefusesAtOnceAndTakesAgainOnceDrained) {
    const auto& c = GetParam();
    Ends e = c.make();
    ASSERT_TRUE(e.writer.valid() && e.reader.valid()) << std::strerror(errno);
    const int flagsBefore = ::fcntl(e.writer.get(), F_GETFL);
    NonBlockingWriter w =
        c.force ? NonBlockingWriter(e.writer.get(), *c.force) : NonBlockingWriter(e.writer.get());
    const std::string line = std::string(99, 'l') + "\n";

    // Fills the output on a thread of its own, so that a write that waits fails the test
    // instead of hanging it: the reader is drained then, which frees the write.
    auto filling = std::async(std::launch::async, [&] {
        std::size_t written = 0, partial = 0;
        for (int i = 0; i < 100000; ++i) {
            const ssize_t n = w.write(line);
            if (n < 0) {
                return std::make_tuple(errno, written, partial);
            }
            written += static_cast<std::size_t>(n);
            partial += static_cast<std::size_t>(n) != line.size();
        }
        return std::make_tuple(0, written, partial);
    });
    if (filling.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "a write waited for room";
        while (filling.wait_for(10ms) != std::future_status::ready) {
            drain(e.reader.get());
        }
        return;
    }
    const auto [err, written, partial] = filling.get();
    EXPECT_EQ(err, EAGAIN) << "the output never filled up, or failed: " << std::strerror(err);
    if (c.atomicLines) {
        EXPECT_EQ(partial, 0u) << "a line went out in part";
    }

    const auto t0 = std::chrono::steady_clock::now();
    w.waitWritable(200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms) << "no room, yet the wait ended";
    EXPECT_EQ(w.write(line), -1);
    EXPECT_EQ(errno, EAGAIN);

    EXPECT_EQ(drain(e.reader.get()), written);
    w.waitWritable(10s);
    EXPECT_EQ(w.write(line), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(::fcntl(e.writer.get(), F_GETFL), flagsBefore) << "the shared flags changed";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, NonBlockingWrite,
    testing::Values(OutputCase{"Pipe", [] { return smallPipe(0); }, std::nullopt, true},
                    OutputCase{"PipeHandedOverNonBlocking", [] { return smallPipe(O_NONBLOCK); },
                               std::nullopt, true},
                    OutputCase{"PipeThroughADescriptionOfItsOwn", [] { return smallPipe(0); },
                               Way::ownDescription, true},
                    OutputCase{"PipePolledFirst", [] { return smallPipe(0); }, Way::pollFirst,
                               true},
                    OutputCase{"NamedFifo", namedFifo, std::nullopt, true},
                    OutputCase{"StreamSocket", streamSocket, std::nullopt, false},
                    OutputCase{"Terminal", terminal, std::nullopt, false}),
    [](const testing::TestParamInfo<OutputCase>& p) { return p.param.name; });

// The way each output gets: a file never waits for a reader; a socket has a flag of its own
// for each call; a FIFO opened by name, which refuses RWF_NOWAIT, gets a description of its own.
TEST(NonBlockingWriteWay, FollowsWhatTheOutputIs) {
    UniqueFd file(::memfd_create("ovra-out", MFD_CLOEXEC));
    EXPECT_EQ(NonBlockingWriter(file.get()).way(), Way::plain);
    Ends socket = streamSocket();
    EXPECT_EQ(NonBlockingWriter(socket.writer.get()).way(), Way::send);
    Ends fifo = namedFifo();
    NonBlockingWriter toFifo(fifo.writer.get());
    ASSERT_EQ(toFifo.write("x\n"), 2);
    EXPECT_EQ(toFifo.way(), Way::ownDescription);
    Ends pipe = smallPipe(0);
    NonBlockingWriter toPipe(pipe.writer.get());
    ASSERT_EQ(toPipe.write("x\n"), 2);
    EXPECT_NE(toPipe.way(), Way::pollFirst) << "neither RWF_NOWAIT nor /proc";
}

}  // namespace
}  // namespace ovra
