// File-system faults where the instance files go: no space, no inode, a read-only file system,
// a directory the launcher's user may not write. Each ends the run before anything starts,
// with one "error: create tmp dir: ..." or "error: server[0]: write temp file: ..." line and
// status 1, and leaves no instance file behind empty or cut short: the files written before
// the one that failed stay, that one is removed. Faults for root need a tmpfs (mounting needs
// CAP_SYS_ADMIN), faults of permission an unprivileged user; a case whose means are missing is
// skipped.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "stress_test.h"

namespace stress {
namespace {

namespace fs = std::filesystem;

enum class Needs { mount, unprivilegedUser };

struct Setting {
    std::vector<std::unique_ptr<TmpfsMount>> mounts;
    std::vector<std::pair<std::string, std::string>> env;
};

struct TmpFaultCase {
    const char* name;
    Needs needs;
    // Arranges the fault in the test's directory; config.json is already there.
    std::function<void(const fs::path& dir, Setting& s)> setUp;
    std::string message;  // regex for the whole last line
};

void PrintTo(const TmpFaultCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr const char* kOneServer = R"({"servers": [{}]})";

// A working directory of its own on a tmpfs with `options`, holding a copy of config.json.
void tmpfsWorkdir(const fs::path& dir, Setting& s, const std::string& options, bool readOnly) {
    s.mounts.push_back(std::make_unique<TmpfsMount>(dir / "wd", options));
    fs::copy_file(dir / "config.json", dir / "wd" / "config.json");
    if (readOnly) {
        s.mounts.back()->remountReadOnly();
    }
    s.env.push_back({"OVRA_STRESS_CHDIR", (dir / "wd").string()});
}

// The launcher runs as a fresh user that may read the directory and config but owns nothing.
void asStranger(const fs::path& dir, Setting& s) {
    fs::permissions(dir, fs::perms(0755));
    s.env.push_back({"OVRA_STRESS_UID", std::to_string(unusedUid())});
}

// The instance files left in `tmpDir`, by name, with their content.
std::map<std::string, std::string> leftInstanceFiles(const fs::path& tmpDir) {
    std::map<std::string, std::string> out;
    if (!fs::is_directory(tmpDir)) {
        return out;
    }
    for (const auto& e : fs::directory_iterator(tmpDir)) {
        if (e.path().extension() == ".json") {
            out.emplace(e.path().filename().string(), readFile(e.path()));
        }
    }
    return out;
}

class TmpFault : public StressTest, public ::testing::WithParamInterface<TmpFaultCase> {};

TEST_P(TmpFault, EndsTheRunWithOneLineAndStatus1StartingNothing) {
    const auto& c = GetParam();
    if (c.needs == Needs::mount && !canMountTmpfs()) {
        GTEST_SKIP() << "cannot mount tmpfs here";
    }
    if (c.needs == Needs::unprivilegedUser && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the launcher as a fresh unprivileged user";
    }
    writeConfig(kOneServer);
    Setting s;
    c.setUp(dir(), s);
    LaunchOptions opts;
    opts.env = s.env;
    std::optional<UserReach> reach;
    for (const auto& [name, value] : s.env) {
        if (name == "OVRA_STRESS_UID") {
            reach.emplace(static_cast<uid_t>(std::stoul(value)), dir());
            SKIP_UNLESS_REACHED(*reach);
            const auto more = reach->env();
            opts.env.insert(opts.env.end(), more.begin(), more.end());
        }
    }
    auto& l = launch(opts);
    expectStartUpError(l, c.message);
    EXPECT_TRUE(matching(l, std::regex("started .*")).empty()) << l.transcript();
    EXPECT_TRUE(allRecords(recordDir()).empty()) << "a companion was started";
    for (const fs::path& tmp : {dir() / "tmp", dir() / "wd" / "tmp"}) {
        EXPECT_TRUE(leftInstanceFiles(tmp).empty()) << "an instance file left behind in " << tmp;
    }
}

// The disk fills up in the middle of the second server's file: the first file stays whole, the
// second, which a write stopped part way, is removed.
TEST_F(StressTest, AFileCutShortByAFullDiskIsRemovedTheOnesBeforeItStay) {
    if (!canMountTmpfs()) {
        GTEST_SKIP() << "cannot mount tmpfs here";
    }
    // Two pages: the first entry takes one, the second needs two and gets one.
    const std::string first = R"({"pad": ")" + std::string(3000, 'a') + R"("})";
    const std::string second = R"({"pad": ")" + std::string(6000, 'b') + R"("})";
    writeConfig(R"({"servers": [)" + first + ", " + second + "]}");
    TmpfsMount tmp(dir() / "tmp", "size=8k");
    auto& l = launch();
    expectStartUpError(l, "error: server\\[1\\]: write temp file: .*tmp/.*No space left on device");
    const auto files = leftInstanceFiles(dir() / "tmp");
    ASSERT_EQ(files.size(), 1u) << "the file cut short was left behind";
    EXPECT_EQ(files.begin()->second, first);
    EXPECT_TRUE(allRecords(recordDir()).empty()) << "a companion was started";
}

INSTANTIATE_TEST_SUITE_P(
    Stress, TmpFault,
    ::testing::Values(
        TmpFaultCase{"tmp_without_space", Needs::mount,
                     [](const fs::path& d, Setting& s) {
                         s.mounts.push_back(std::make_unique<TmpfsMount>(d / "tmp", "size=4k"));
                         writeFile(d / "tmp" / "filler", std::string(4096, 'x'));
                     },
                     "error: server\\[0\\]: write temp file: .*tmp/.*No space left on device.*"},
        TmpFaultCase{"tmp_without_inodes", Needs::mount,
                     [](const fs::path& d, Setting& s) {
                         s.mounts.push_back(
                             std::make_unique<TmpfsMount>(d / "tmp", "size=64k,nr_inodes=1"));
                     },
                     "error: server\\[0\\]: write temp file: .*tmp/.*No space left on device.*"},
        TmpFaultCase{"tmp_read_only", Needs::mount,
                     [](const fs::path& d, Setting& s) {
                         s.mounts.push_back(std::make_unique<TmpfsMount>(d / "tmp", "size=64k"));
                         s.mounts.back()->remountReadOnly();
                     },
                     "error: server\\[0\\]: write temp file: .*tmp/.*Read-only file system.*"},
        TmpFaultCase{"workdir_read_only", Needs::mount,
                     [](const fs::path& d, Setting& s) { tmpfsWorkdir(d, s, "size=64k", true); },
                     "error: create tmp dir: .*tmp.*Read-only file system.*"},
        TmpFaultCase{"workdir_without_inodes", Needs::mount,
                     [](const fs::path& d, Setting& s) {
                         tmpfsWorkdir(d, s, "size=64k,nr_inodes=2", false);
                     },
                     "error: create tmp dir: .*tmp.*No space left on device.*"},
        TmpFaultCase{"workdir_not_writable_for_the_user", Needs::unprivilegedUser,
                     [](const fs::path& d, Setting& s) { asStranger(d, s); },
                     "error: create tmp dir: .*tmp.*Permission denied.*"},
        TmpFaultCase{"tmp_not_writable_for_the_user", Needs::unprivilegedUser,
                     [](const fs::path& d, Setting& s) {
                         fs::create_directory(d / "tmp");
                         fs::permissions(d / "tmp", fs::perms(0555));
                         asStranger(d, s);
                     },
                     "error: server\\[0\\]: write temp file: .*tmp/.*Permission denied.*"}),
    CaseName());

}  // namespace
}  // namespace stress
