/*
 * Exercises reading a whole file, creating directory chains and writing a full buffer to a
 * descriptor, against the real kernel. The fixture's tests work inside a temporary directory and
 * compare exact error texts, so they depend on the operation, the path and the system's message.
 * The write tests use pipes instead, where a full pipe, a signal or a closed descriptor can be
 * brought about on purpose.
 */
#include "common/file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace ovra {
namespace {

namespace fs = std::filesystem;

class FileSystemTest : public ::testing::Test {
  protected:
    std::string path(const std::string& rel) const { return tmp_.path(rel); }

    testing_support::TempDir tmp_;
    // Bound to the path held by tmp_, so it has to be declared after it.
    const std::string& dir_ = tmp_.path();
};

TEST_F(FileSystemTest, ReadsAWholeFileByteForByte) {
    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // Seven is odd, so any 256 bytes in a row hold every byte value, NUL and newline included;
        // i = 37 gives 259, stored as 3.
        content[i] = static_cast<char>(i * 7);
    }
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before it is read.
    std::ofstream(path("f"), std::ios::binary) << content;
    Result<std::string> r = readWholeFile(path("f"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r.value(), content);
}

TEST_F(FileSystemTest, ReadFailuresNameTheOperationAndPath) {
    Result<std::string> missing = readWholeFile(path("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open " + path("missing") + ": No such file or directory");
    // A directory can be opened for reading; only the read fails, hence the other operation in the
    // text.
    Result<std::string> dir = readWholeFile(dir_);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), "read " + dir_ + ": Is a directory");
}

TEST_F(FileSystemTest, MakesMissingParentsAndAcceptsExistingDirectories) {
    ::umask(022);
    ASSERT_TRUE(makeDirectories(path("a/b/c"), 0755));
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    struct stat st {};
    ASSERT_EQ(::stat(path("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ::chmod(path("a/b/c").c_str(), 0700);
    EXPECT_TRUE(makeDirectories(path("a/b/c"), 0755));
    ASSERT_EQ(::stat(path("a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "an existing directory is left unchanged";
}

TEST_F(FileSystemTest, AFileInTheWayIsAnError) {
    std::ofstream(path("tmp")) << "x";
    Status err = makeDirectories(path("tmp"), 0755);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text(), "mkdir " + path("tmp") + ": Not a directory");
    Status below = makeDirectories(path("tmp/x"), 0755);
    ASSERT_FALSE(below);
    EXPECT_NE(below.error().text().find("Not a directory"), std::string::npos)
        << below.error().text();
}

// Does nothing, yet must be a real handler: an ignored signal would not interrupt a write.
void onSignal(int) {}

// A blocking write that a signal interrupts returns what it wrote so far, or fails with EINTR
// when it wrote nothing: with a signal every millisecond and a reader in small reads, the
// writes come back short and interrupted, and every byte still arrives once, in order.
TEST(WriteAllTest, WritesEveryByteThroughShortAndInterruptedWrites) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;  // no SA_RESTART
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string data(4 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The pattern repeats every 251 bytes, out of step with the 1000-byte reads, so a lost or
        // repeated block shows.
        data[i] = static_cast<char>(i * 7 % 251);
    }
    std::string got;
    std::thread reader([&] {
        char buf[1000];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    std::atomic<bool> writing{true};
    const pthread_t writer = ::pthread_self();
    std::thread interrupter([&] {
        while (writing) {
            ::pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(writeAll(fds[1], data), 0);
    writing = false;
    // Joined before the old SIGUSR1 action is restored, whose default would end the process.
    interrupter.join();
    ::close(fds[1]);
    // The reader ends once the write end is closed; only after this join may got be read here.
    reader.join();
    ::close(fds[0]);
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
}

TEST(WriteAllTest, GivesTheErrnoOfTheFailedWrite) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string more(1 << 20, 'x');  // more than the pipe holds: EAGAIN once it is full
    EXPECT_EQ(writeAll(fds[1], more), EAGAIN);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(writeAll(fds[1], "x"), EBADF);
    // The descriptor is already closed, so 0 shows that empty data returns before any write could
    // fail with EBADF.
    EXPECT_EQ(writeAll(fds[1], ""), 0) << "nothing to write, nothing written";
}

}  // namespace
}  // namespace ovra
