// Instance files: the GUID text and its random source with getrandom and without it, the
// file's path, content and permission bits, and how a failed write is reported.
#include "config/instance_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/file_system.h"
#include "common/unique_fd.h"
#include "support/seccomp_filter.h"
#include "test_support.h"

namespace ovra {
namespace {

using namespace std::string_literals;
using testing_support::instanceFileName;
using testing_support::readFile;
using testing_support::TempDir;

// Checks formatGUID on fixed bytes, newGUID by the shape and spread of random draws, and
// writeTempFile through real files in a temporary directory. The failing cases derive from the
// same fixture as the passing ones, so both start from a directory of their own. Two tests change
// process-wide state, the working directory and the umask, and put it back, since later tests in
// the same process would otherwise inherit it.
TEST(FormatGUID, EachByteAsTwoLowercaseDigitsInByteOrder) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(formatGUID(bytes), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    bytes = {0xde, 0xad, 0xbe, 0xef, 0xAB, 0xCD, 0x10, 0x01,
             0xf0, 0x0f, 0xff, 0x00, 0x7f, 0x80, 0x9a, 0xc3};
    EXPECT_EQ(formatGUID(bytes), "deadbeef-abcd-1001-f00f-ff007f809ac3");
    bytes.fill(0xff);
    EXPECT_EQ(formatGUID(bytes), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(NewGUID, Has36CharactersWithHyphensAtFixedPlaces) {
    for (int n = 0; n < 100; ++n) {
        const std::string g = newGUID();
        // 32 digits and 4 hyphens make 36. The groups of 8, 4, 4, 4 and 12 digits put the hyphens
        // at 8, 13, 18 and 23.
        ASSERT_EQ(g.size(), 36u) << g;
        for (std::size_t i = 0; i < g.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                EXPECT_EQ(g[i], '-') << g;
            } else {
                EXPECT_TRUE((g[i] >= '0' && g[i] <= '9') || (g[i] >= 'a' && g[i] <= 'f')) << g;
            }
        }
    }
}

// All 128 bits are random: no version nibble (position 14) or variant bits (position 19) are
// forced, as a UUID version 4 would. 300 draws repeating one value there is out of reach.
TEST(NewGUID, AllBitsAreRandom) {
    std::set<std::string> seen;
    std::set<char> versionDigits;
    std::set<char> variantDigits;
    for (int n = 0; n < 300; ++n) {
        const std::string g = newGUID();
        seen.insert(g);
        versionDigits.insert(g[14]);
        variantDigits.insert(g[19]);
    }
    EXPECT_EQ(seen.size(), 300u);
    EXPECT_GT(versionDigits.size(), 1u);
    // Forced variant bits would leave four possible digits, 8, 9, a and b, so a fifth distinct
    // digit rules them out.
    EXPECT_GT(variantDigits.size(), 4u);
}

bool isWellFormedGUID(const std::string& g) {
    static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_match(g, re);
}

// The status of a child that could not be set up (no seccomp, no mount namespace).
constexpr int kCannotSetUp = 77;

std::size_t openDescriptors() {
    return testing_support::countFiles("/proc/self/fd");
}

// How newGUID went in a child process: what it printed (one GUID a line, then the number of
// descriptors it left open), its wait status and the messages it logged.
struct ChildGUIDs {
    std::vector<std::string> lines;
    int status = -1;
    std::vector<std::string> log;
};

// Calls newGUID `count` times in a child process that `setUp` (false when it cannot) prepared,
// while `feed` runs here with the child's pid, and waits for it.
ChildGUIDs newGUIDsInChild(int count, const std::function<bool()>& setUp,
                           const std::function<void(pid_t)>& feed = {}) {
    testing_support::LogCapture log;
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        readEnd.reset();
        if (!setUp()) {
            _exit(kCannotSetUp);
        }
        const std::size_t before = openDescriptors();
        std::string out;
        for (int i = 0; i < count; ++i) {
            out += newGUID() + "\n";
        }
        out += std::to_string(openDescriptors() - before) + "\n";
        _exit(writeAll(writeEnd.get(), out) == 0 ? 0 : 2);
    }
    writeEnd.reset();
    if (feed) {
        feed(pid);
    }
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    ChildGUIDs got;
    EXPECT_EQ(::waitpid(pid, &got.status, 0), pid);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        got.lines.push_back(line);
    }
    got.log = log.messages();
    return got;
}

bool withGetrandom(std::uint32_t action) {
    return testing_support::filterOneCall(SYS_getrandom, action) == 0;
}

// A mount namespace of the child's own, whose mounts reach no other process.
bool privateMounts() {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool randomDeviceReplacedBy(const std::string& file) {
    return privateMounts() && ::mount(file.c_str(), "/dev/urandom", nullptr, MS_BIND, nullptr) == 0;
}

constexpr std::uint32_t kMissing = SECCOMP_RET_ERRNO | ENOSYS;
constexpr std::uint32_t kRefused = SECCOMP_RET_ERRNO | EPERM;

struct RandomSourceCase {
    const char* name;
    std::function<bool(const std::string& dir)> setUp;  // in the child
    std::optional<std::string> failure;  // the one message logged; none: the GUIDs come
};

void PrintTo(const RandomSourceCase& c, std::ostream* os) {
    *os << c.name;
}

class RandomSource : public testing::TestWithParam<RandomSourceCase> {
  protected:
    TempDir dir_;
};

// Without getrandom (a kernel before 3.17, or a filter that answers ENOSYS) the GUIDs come from
// /dev/urandom, each distinct, the device closed after each; with getrandom refused otherwise,
// or the device unusable too, newGUID logs why and the process ends with status 1.
TEST_P(RandomSource, GivesGUIDsOrEndsTheProcess) {
    const auto& c = GetParam();
    const std::string dir = dir_.path();
    const ChildGUIDs got = newGUIDsInChild(100, [&] { return c.setUp(dir); });
    if (WIFEXITED(got.status) && WEXITSTATUS(got.status) == kCannotSetUp) {
        GTEST_SKIP() << "no seccomp filter or mount namespace here";
    }
    if (c.failure) {
        ASSERT_TRUE(WIFEXITED(got.status)) << got.status;
        EXPECT_EQ(WEXITSTATUS(got.status), 1);
        EXPECT_TRUE(got.lines.empty());
        EXPECT_EQ(got.log, std::vector<std::string>{*c.failure});
        return;
    }
    ASSERT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 0)
        << got.status << ": " << testing::PrintToString(got.log);
    ASSERT_EQ(got.lines.size(), 101u);
    EXPECT_EQ(got.lines.back(), "0") << "descriptors left open";
    const std::set<std::string> distinct(got.lines.begin(), got.lines.end() - 1);
    EXPECT_EQ(distinct.size(), 100u);
    for (const std::string& g : distinct) {
        EXPECT_TRUE(isWellFormedGUID(g)) << g;
    }
    EXPECT_TRUE(got.log.empty()) << testing::PrintToString(got.log);
}

const std::string kNoGetrandom = "failed to generate GUID: getrandom: Function not implemented";

INSTANTIATE_TEST_SUITE_P(
    NewGUID, RandomSource,
    testing::Values(
        RandomSourceCase{"getrandom_missing",
                         [](const std::string&) { return withGetrandom(kMissing); }, std::nullopt},
        RandomSourceCase{"getrandom_refused",
                         [](const std::string&) { return withGetrandom(kRefused); },
                         "failed to generate GUID: getrandom: Operation not permitted"},
        RandomSourceCase{"getrandom_and_device_missing",
                         [](const std::string&) {
                             return privateMounts() &&
                                    ::mount("none", "/dev", "tmpfs", 0, nullptr) == 0 &&
                                    withGetrandom(kMissing);
                         },
                         kNoGetrandom + "; open /dev/urandom: No such file or directory"},
        // /dev/null in the device's place: the first read ends the file.
        RandomSourceCase{"getrandom_missing_device_ends_at_once",
                         [](const std::string&) {
                             return randomDeviceReplacedBy("/dev/null") && withGetrandom(kMissing);
                         },
                         kNoGetrandom + "; read /dev/urandom: unexpected end of file"},
        // A file of 10 bytes: the first read takes them all, the next finds the end.
        RandomSourceCase{"getrandom_missing_device_ends_midway",
                         [](const std::string& dir) {
                             const std::string file = dir + "/short";
                             std::ofstream(file) << std::string(10, 'r');
                             return randomDeviceReplacedBy(file) && withGetrandom(kMissing);
                         },
                         kNoGetrandom + "; read /dev/urandom: unexpected end of file"}),
    [](const testing::TestParamInfo<RandomSourceCase>& p) { return p.param.name; });

void onAlarm(int) {}

// The device read without getrandom goes on through short reads and through EINTR, in its open
// and its reads: a FIFO in the device's place, fed in pieces far apart, while a timer without
// SA_RESTART interrupts the child every 2 ms. Every byte fed lands in the GUID, in order.
TEST(NewGUID, DeviceReadsGoOnThroughShortReadsAndInterruptions) {
    TempDir dir;
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto setUp = [&] {
        struct sigaction sa {};
        sa.sa_handler = onAlarm;  // no SA_RESTART: a blocked open or read fails with EINTR
        const itimerval every2ms{{0, 2000}, {0, 2000}};
        return randomDeviceReplacedBy(fifo) && withGetrandom(kMissing) &&
               ::sigaction(SIGALRM, &sa, nullptr) == 0 &&
               ::setitimer(ITIMER_REAL, &every2ms, nullptr) == 0;
    };
    bool fed = false;
    const auto feed = [&](pid_t child) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Opened once the child is in its open, which then ends; not at all if the child ended.
        UniqueFd w;
        while (!w.valid()) {
            w.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            siginfo_t info{};
            if (!w.valid() && (errno != ENXIO ||
                               ::waitid(P_PID, static_cast<id_t>(child), &info,
                                        WEXITED | WNOHANG | WNOWAIT) != 0 ||
                               info.si_pid == child)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (const std::string& piece :
             {"\x01\x02\x03"s, "\x04\x05\x06\x07\x08"s, "\x09"s, "\x0a\x0b\x0c\x0d\x0e\x0f\x10"s}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ASSERT_EQ(writeAll(w.get(), piece), 0);
        }
        fed = true;
    };
    const ChildGUIDs got = newGUIDsInChild(1, setUp, feed);
    if (WIFEXITED(got.status) && WEXITSTATUS(got.status) == kCannotSetUp) {
        GTEST_SKIP() << "no seccomp filter or mount namespace here";
    }
    ASSERT_TRUE(fed);
    ASSERT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 0)
        << got.status << ": " << testing::PrintToString(got.log);
    EXPECT_EQ(got.lines, (std::vector<std::string>{"01020304-0506-0708-090a-0b0c0d0e0f10", "0"}));
}

// Restores the process's file-creation mask when it goes.
class UmaskGuard {
  public:
    // umask() installs the new mask and returns the previous one, so a single call does both jobs.
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

  private:
    mode_t old_;
};

class WriteTempFile : public testing::Test {
  protected:
    TempDir dir_;
};

TEST_F(WriteTempFile, WritesExactlyTheData) {
    // The s suffix on the binary entry keeps its length of three; a plain literal would end at the
    // leading NUL and give an empty string.
    const std::vector<std::string> contents{
        "",
        "null",
        "\"quoted\"",
        "{\n    \"a\": [1,\r\n 2]\n}",  // no newline added, none taken away
        "\0\xff\x01"s,
        std::string(8 << 20, 'x'),  // several write calls' worth
    };
    for (const std::string& data : contents) {
        auto path = writeTempFile(dir_.path(), data);
        ASSERT_TRUE(path) << path.error().text();
        EXPECT_EQ(readFile(path.value()), data) << "size " << data.size();
    }
    // All six files share one directory, so an equal count shows that no write replaced another's
    // file or left an extra one behind.
    EXPECT_EQ(testing_support::countFiles(dir_.path()), contents.size());
}

TEST_F(WriteTempFile, PathIsDirSlashGUIDDotJson) {
    auto path = writeTempFile(dir_.path(), "{}");
    ASSERT_TRUE(path) << path.error().text();
    const std::string prefix = dir_.path() + "/";
    // Must be fatal: substr() below throws if the path is shorter than the prefix.
    ASSERT_TRUE(path.value().starts_with(prefix)) << path.value();
    EXPECT_TRUE(std::regex_match(path.value().substr(prefix.size()), instanceFileName()))
        << path.value();
}

TEST_F(WriteTempFile, RelativeDirStaysRelative) {
    std::string cwd(4096, '\0');
    ASSERT_NE(::getcwd(cwd.data(), cwd.size()), nullptr);
    ASSERT_EQ(::mkdir((dir_.path() + "/tmp").c_str(), 0755), 0);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    auto path = writeTempFile("tmp", "[1]");
    // Goes back before the result is looked at, so a failed write can't leave the process in the
    // temporary directory.
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    ASSERT_TRUE(path) << path.error().text();
    ASSERT_TRUE(path.value().starts_with("tmp/")) << path.value();
    EXPECT_EQ(readFile(dir_.path() + "/" + path.value()), "[1]");
}

TEST_F(WriteTempFile, Mode0644BeforeTheUmask) {
    // The file gets 0644 & ~mask: 077 gives 0600. The zero mask tells a requested 0644 from 0666,
    // which would look the same under 022.
    const std::vector<std::pair<mode_t, mode_t>> cases{{022, 0644}, {0, 0644}, {077, 0600}};
    for (const auto& [mask, want] : cases) {
        UmaskGuard guard(mask);
        auto path = writeTempFile(dir_.path(), "x");
        ASSERT_TRUE(path) << path.error().text();
        struct stat st {};
        ASSERT_EQ(::stat(path.value().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, want) << "umask " << std::oct << mask;
    }
}

/// Lowers the file-size limit for the scope, with SIGXFSZ ignored: a write past the limit then
/// stops short, and the next one fails with EFBIG, as on a disk that fills up mid-file.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ign, &oldAction_);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lower = old_;
        lower.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::sigaction(SIGXFSZ, &oldAction_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

  private:
    rlimit old_{};
    struct sigaction oldAction_ {};
    bool ok_ = false;
};

// A write that fails, before its first byte or after part of the data: the error names the
// write, and the file is removed rather than left behind empty or cut short. A file written
// before it stays as it was.
TEST_F(WriteTempFile, AFailedWriteLeavesNoFileBehind) {
    auto before = writeTempFile(dir_.path(), "written before");
    ASSERT_TRUE(before) << before.error().text();
    const std::string data(100000, 'd');
    for (const rlim_t limit : {rlim_t{0}, rlim_t{10}, rlim_t{65536}}) {
        SCOPED_TRACE("file-size limit " + std::to_string(limit));
        Result<std::string> path = Error("not written");
        {
            FileSizeLimit small(limit);
            ASSERT_TRUE(small.ok());
            path = writeTempFile(dir_.path(), data);
        }
        ASSERT_FALSE(path);
        const std::regex want("write temp file: write " + dir_.path() +
                              "/[0-9a-f-]{36}\\.json: File too large");
        EXPECT_TRUE(std::regex_match(path.error().text(), want)) << path.error().text();
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            left.push_back(e.path().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{before.value()});
        EXPECT_EQ(readFile(before.value()), "written before");
    }
}

struct FailureCase {
    const char* name;
    std::string subdir;  // tmpDir, relative to the test's directory
    // Inserted into a regular expression as it stands, so it must hold no special characters.
    std::string reason;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in FailureCase's
// namespace.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class WriteTempFileFails : public WriteTempFile, public testing::WithParamInterface<FailureCase> {};

// Fails whatever the user's privileges, root included.
TEST_P(WriteTempFileFails, WrapsTheFailedStep) {
    { std::ofstream regular(dir_.path() + "/file"); }
    const std::string tmpDir = dir_.path() + "/" + GetParam().subdir;
    auto path = writeTempFile(tmpDir, "{}");
    ASSERT_FALSE(path);
    const std::string text = path.error().text();
    const std::regex want("write temp file: open " + tmpDir +
                          "/[0-9a-f-]{36}\\.json: " + GetParam().reason);
    EXPECT_TRUE(std::regex_match(text, want)) << text;
    ASSERT_NE(path.error().cause(), nullptr);
    // The outer text must be the prefix plus the cause's own text, which shows that the step's
    // error is wrapped and not rewritten.
    EXPECT_EQ("write temp file: " + path.error().cause()->text(), text);
}

// The lambda's result becomes part of the test name, so each name must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, WriteTempFileFails,
    testing::Values(FailureCase{"MissingDir", "missing", "No such file or directory"},
                    FailureCase{"MissingParent", "a/b", "No such file or directory"},
                    FailureCase{"ParentIsAFile", "file", "Not a directory"}),
    [](const testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

}  // namespace
}  // namespace ovra
