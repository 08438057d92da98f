#include "common/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace ovra {
namespace {

namespace fs = std::filesystem;

class FileSystemTest : public ::testing::Test {
  protected:
    std::string path(const std::string& rel) const { return tmp_.path(rel); }

    testing_support::TempDir tmp_;
    const std::string& dir_ = tmp_.path();
};

TEST_F(FileSystemTest, ReadsAWholeFileByteForByte) {
    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7);
    }
    std::ofstream(path("f"), std::ios::binary) << content;
    Result<std::string> r = readWholeFile(path("f"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r.value(), content);
}

TEST_F(FileSystemTest, ReadFailuresNameTheOperationAndPath) {
    Result<std::string> missing = readWholeFile(path("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open " + path("missing") + ": No such file or directory");
    Result<std::string> dir = readWholeFile(dir_);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), "read " + dir_ + ": Is a directory");
}

TEST_F(FileSystemTest, MakesMissingParentsAndAcceptsExistingDirectories) {
    ::umask(022);
    ASSERT_FALSE(makeDirectories(path("a/b/c"), 0755));
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    struct stat st {};
    ASSERT_EQ(::stat(path("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ::chmod(path("a/b/c").c_str(), 0700);
    EXPECT_FALSE(makeDirectories(path("a/b/c"), 0755));
    ASSERT_EQ(::stat(path("a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "an existing directory is left unchanged";
}

TEST_F(FileSystemTest, AFileInTheWayIsAnError) {
    std::ofstream(path("tmp")) << "x";
    Status err = makeDirectories(path("tmp"), 0755);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "mkdir " + path("tmp") + ": Not a directory");
    Status below = makeDirectories(path("tmp/x"), 0755);
    ASSERT_TRUE(below);
    EXPECT_NE(below->text().find("Not a directory"), std::string::npos) << below->text();
}

}  // namespace
}  // namespace ovra
