// Instance files: the GUID text, the file's path, content and permission bits, and how a
// failed write is reported.
#include "config/instance_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "test_support.h"

namespace ovra {
namespace {

using namespace std::string_literals;
using testing_support::instanceFileName;
using testing_support::readFile;
using testing_support::TempDir;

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
    EXPECT_GT(variantDigits.size(), 4u);
}

// Restores the process's file-creation mask when it goes.
class UmaskGuard {
  public:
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
    EXPECT_EQ(testing_support::countFiles(dir_.path()), contents.size());
}

TEST_F(WriteTempFile, PathIsDirSlashGUIDDotJson) {
    auto path = writeTempFile(dir_.path(), "{}");
    ASSERT_TRUE(path) << path.error().text();
    const std::string prefix = dir_.path() + "/";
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
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    ASSERT_TRUE(path) << path.error().text();
    ASSERT_TRUE(path.value().starts_with("tmp/")) << path.value();
    EXPECT_EQ(readFile(dir_.path() + "/" + path.value()), "[1]");
}

TEST_F(WriteTempFile, Mode0644BeforeTheUmask) {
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
    std::string reason;
};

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
    EXPECT_EQ("write temp file: " + path.error().cause()->text(), text);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WriteTempFileFails,
    testing::Values(FailureCase{"MissingDir", "missing", "No such file or directory"},
                    FailureCase{"MissingParent", "a/b", "No such file or directory"},
                    FailureCase{"ParentIsAFile", "file", "Not a directory"}),
    [](const testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

}  // namespace
}  // namespace ovra
