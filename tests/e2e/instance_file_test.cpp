// Instance files: each entry's raw JSON text byte for byte, in a file of its own under tmp of
// the working directory, named by a GUID and given to the child by its relative path.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "launcher_test.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Returns the permission bits with setuid, setgid and sticky, dropping the file type that st_mode
// also carries. stat follows symbolic links, so a link reports the mode of its target.
unsigned modeOf(const fs::path& p) {
    // Zeroed first because the result of stat is not checked: a path that does not exist then
    // reads as mode 0, which matches none of the modes expected here.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// One configuration and the exact bytes its single instance must receive. umask comes last with a
// default so that a row names it only when the mask is what it tests.
struct InstanceFileCase {
    const char* name;
    std::string config;    // the whole configuration file
    std::string instance;  // the one instance it lists
    std::string bytes;     // what its instance file must hold
    mode_t umask = 022;    // the launcher's
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of dumping the struct.
void PrintTo(const InstanceFileCase& c, std::ostream* os) {
    *os << c.name;
}

class InstanceFile : public LauncherTest, public ::testing::WithParamInterface<InstanceFileCase> {};

// Compares the bytes at both ends: the file as the test reads it from disk, and the path and
// content the child recorded. The file count at the end holds only because each row's
// configuration lists exactly one instance.
TEST_P(InstanceFile, HoldsTheEntryByteForByte) {
    const auto& c = GetParam();
    writeConfig(c.config);
    LaunchOptions opts;
    opts.umask = c.umask;
    auto& l = launch(opts);
    const std::string path = instancePath(l, c.instance);
    const auto r = startedRecord(l, c.instance);
    ASSERT_TRUE(r);
    EXPECT_EQ(readFile(dir() / path), c.bytes);
    EXPECT_EQ(r->get("config.path"), path);
    EXPECT_EQ(r->get("config"), c.bytes) << "as the child read it";
    // The modes before the mask: the mask of 0 shows them whole.
    EXPECT_EQ(modeOf(dir() / path), 0644u & ~c.umask);
    // The directory is masked like the file: umask 077 leaves 0700 here and 0600 for the file,
    // while umask 0 leaves 0755 and 0644.
    EXPECT_EQ(modeOf(tmpDir()), 0755u & ~c.umask);
    // Also shows that writing the file leaves nothing else behind in tmp.
    EXPECT_EQ(instanceFiles().size(), 1u);
    stopOrderly(l);
}

// Expected bytes run from the first to the last character of the value: whitespace around it goes,
// whitespace inside it stays, and escapes and number spellings are not normalised. So [ -1.50E+3 ]
// yields -1.50E+3. For a client only the value of its config member counts: an absent one gives an
// empty file, whereas an explicit null gives the four bytes null.
INSTANTIATE_TEST_SUITE_P(
    E2e, InstanceFile,
    ::testing::Values(
        InstanceFileCase{"multi_line_object",
                         "{\"servers\": [ \n  {\n    \"name\": \"a\",\n\t\"list\": [1, 2,\n"
                         "      3]\n  }  \n]}",
                         "server[0]", "{\n    \"name\": \"a\",\n\t\"list\": [1, 2,\n      3]\n  }"},
        InstanceFileCase{"string_with_quotes_and_escapes",
                         R"({"servers": ["say \"hi\" \\ \u00e9 \n"]})", "server[0]",
                         R"("say \"hi\" \\ \u00e9 \n")"},
        InstanceFileCase{"raw_utf8_kept", "{\"servers\": [\"h\xc3\xa9llo\"]}", "server[0]",
                         "\"h\xc3\xa9llo\""},
        InstanceFileCase{"server_null", R"({"servers": [null]})", "server[0]", "null"},
        InstanceFileCase{"number_as_written", R"({"servers": [ -1.50E+3 ]})", "server[0]",
                         "-1.50E+3"},
        InstanceFileCase{"array_with_spacing", R"({"servers": [[ {"a" : []} ,true ]]})",
                         "server[0]", R"([ {"a" : []} ,true ])"},
        InstanceFileCase{"client_object_member_order_kept",
                         R"({"clients": [{"config": {"b":1,   "a" : 2}}]})", "client[0]",
                         R"({"b":1,   "a" : 2})"},
        InstanceFileCase{"client_config_null", R"({"clients": [{"config": null}]})", "client[0]",
                         "null"},
        InstanceFileCase{"client_config_absent", R"({"clients": [{"listen": {"port": 1}}]})",
                         "client[0]", ""},
        InstanceFileCase{"client_config_string", R"({"clients": [{"config": "x"}]})", "client[0]",
                         R"("x")"},
        InstanceFileCase{"client_config_in_capitals", R"({"clients": [{"CONFIG": [1]}]})",
                         "client[0]", "[1]"},
        InstanceFileCase{"umask_0", R"({"servers": [{}]})", "server[0]", "{}", 0},
        InstanceFileCase{"umask_077", R"({"clients": [{"config": {}}]})", "client[0]", "{}", 077}),
    CaseName());

// Each entry has different content, so two instances given each other's file would fail the
// comparison.
TEST_F(LauncherTest, FilesLieUnderTmpOfTheWorkingDirectory) {
    writeConfig(R"({"servers": ["s0", "s1"], "clients": [{"config": "c0"}, {"config": "c1"}]})");
    auto& l = launch();
    const std::vector<std::string> names{"server[0]", "server[1]", "client[0]", "client[1]"};
    const std::vector<std::string> contents{"\"s0\"", "\"s1\"", "\"c0\"", "\"c1\""};
    std::vector<std::string> files;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto r = startedRecord(l, names[i]);
        ASSERT_TRUE(r);
        const std::string path = instancePath(l, names[i]);
        ASSERT_TRUE(std::regex_match(path, std::regex(kInstancePath))) << path;
        EXPECT_EQ(r->argv().back(), path);
        EXPECT_EQ(r->get("cwd"), dir().string());
        EXPECT_EQ(readFile(dir() / path), contents[i]);
        // Drops the four characters of "tmp/", leaving the bare file name that instanceFiles()
        // reports.
        files.push_back(path.substr(4));
    }
    // The paths were gathered in instance order, which says nothing about how their GUIDs sort, so
    // they are put in name order before the lists are compared.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(instanceFiles(), files);
    EXPECT_EQ(modeOf(tmpDir()), 0755u);

    // Every file is written before the first start, servers' before clients', in order.
    const auto lines = l.lines();
    // Four config lines and four started lines; the loop below indexes up to lines[7], so a
    // shorter log has to end the test here.
    ASSERT_GE(lines.size(), 8u) << l.transcript();
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(lines[i].message().starts_with(names[i] + " config -> ")) << l.transcript();
        EXPECT_TRUE(lines[4 + i].message().starts_with("started " + names[i] + " "))
            << l.transcript();
    }
    stopOrderly(l);
}

// The first launcher is stopped before the second starts, so what is checked is that a later run
// neither reuses nor removes the files of an earlier one.
TEST_F(LauncherTest, TwoRunsInOneDirectoryLeaveBothRunsFiles) {
    std::vector<std::string> paths;
    for (const std::string run : {"run1", "run2"}) {
        writeConfig(R"({"servers": [")" + run + R"("]})");
        auto& l = launch();
        paths.push_back(instancePath(l, "server[0]"));
        ASSERT_TRUE(startedRecord(l, "server[0]"));
        stopOrderly(l);
    }
    ASSERT_NE(paths[0], paths[1]);
    EXPECT_EQ(instanceFiles().size(), 2u);
    EXPECT_EQ(readFile(dir() / paths[0]), "\"run1\"");
    EXPECT_EQ(readFile(dir() / paths[1]), "\"run2\"");
}

// Runs what follows it with getrandom failing with ENOSYS, as on a kernel before 3.17.
const std::vector<std::string> kWithoutGetrandom = {OVRA_SECCOMP_WRAP_PATH, "getrandom", "enosys",
                                                    "--"};

// True only when the shell reports exit status 0; a command that is missing, fails or dies by a
// signal gives false. Output is discarded because this serves as a probe.
bool runs(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Without getrandom the GUIDs come from /dev/urandom: every file named as ever, each name its
// own, and every instance started with its file.
TEST_F(LauncherTest, WithoutGetrandomFilesAreStillNamedByGUIDs) {
    // Tries the wrapper on a harmless program first, so that a machine that refuses the filter
    // skips the test instead of failing it.
    if (!runs(std::string(OVRA_SECCOMP_WRAP_PATH) + " getrandom enosys -- /bin/true")) {
        GTEST_SKIP() << "no seccomp filter can be installed here";
    }
    writeConfig(R"({"servers": ["s0", "s1"], "clients": [{"config": "c0"}]})");
    LaunchOptions opts;
    opts.wrapper = kWithoutGetrandom;
    auto& l = launch(opts);
    const std::vector<std::pair<std::string, std::string>> instances{
        {"server[0]", "\"s0\""}, {"server[1]", "\"s1\""}, {"client[0]", "\"c0\""}};
    // A set drops repeats, so the size check after the loop fails if two instances were given the
    // same path.
    std::set<std::string> paths;
    for (const auto& [name, bytes] : instances) {
        const std::string path = instancePath(l, name);
        EXPECT_TRUE(std::regex_match(path, std::regex(kInstancePath))) << path;
        const auto r = startedRecord(l, name);
        ASSERT_TRUE(r) << l.transcript();
        EXPECT_EQ(r->argv().back(), path);
        EXPECT_EQ(readFile(dir() / path), bytes);
        paths.insert(path);
    }
    EXPECT_EQ(paths.size(), instances.size());
    EXPECT_EQ(instanceFiles().size(), instances.size());
    stopOrderly(l);
}

// Without getrandom and with /dev/null in /dev/urandom's place (in a mount namespace of the
// run's own) the random source fails: its line, status 1, and no instance file or start.
TEST_F(LauncherTest, WithoutGetrandomOrTheRandomDeviceTheRunEnds) {
    // The second probe mounts inside the namespace unshare creates, so the machine's own
    // /dev/urandom is untouched and the mount vanishes with the command.
    if (!runs(std::string(OVRA_SECCOMP_WRAP_PATH) + " getrandom enosys -- /bin/true") ||
        !runs("unshare -m mount --bind /dev/null /dev/urandom")) {
        GTEST_SKIP() << "no seccomp filter or mount namespace here";
    }
    writeConfig(R"({"servers": [{}]})");
    LaunchOptions opts;
    // The final "sh" fills $0, so "$@" is everything appended after it: the getrandom wrapper,
    // then the launcher and its arguments. The && keeps the launcher from running if the mount
    // fails, and exec replaces the shell, so the exit status the test sees is not the shell's.
    opts.wrapper = {"/usr/bin/unshare",
                    "-m",
                    "/bin/sh",
                    "-c",
                    "mount --bind /dev/null /dev/urandom && exec \"$@\"",
                    "sh"};
    opts.wrapper.insert(opts.wrapper.end(), kWithoutGetrandom.begin(), kWithoutGetrandom.end());
    auto& l = launch(opts);
    // Waiting comes first because it also lets standard error be read to its end, which the exact
    // line count below relies on.
    EXPECT_EQ(l.waitExit(), "exit status 1") << l.transcript();
    ASSERT_EQ(l.lines().size(), 1u) << l.transcript();
    // The message carries both failures in the order tried. /dev/null reports end of file on the
    // first read, hence the second half.
    EXPECT_EQ(l.lines()[0].message(),
              "failed to generate GUID: getrandom: Function not implemented; read /dev/urandom: "
              "unexpected end of file");
    EXPECT_TRUE(instanceFiles().empty());
    EXPECT_TRUE(allRecords(recordDir()).empty()) << "a companion was started";
}

class EmptyPlan : public LauncherTest, public ::testing::WithParamInterface<const char*> {};

// The parameter is the whole text of the configuration file. tmp is created even though there is
// nothing to put in it.
TEST_P(EmptyPlan, CreatesTmpAndEndsAtOnceWithStatus0) {
    writeConfig(GetParam());
    auto& l = launch();
    EXPECT_EQ(l.waitExit(), "exit status 0") << l.transcript();
    ASSERT_EQ(l.lines().size(), 1u) << l.transcript();
    EXPECT_EQ(l.lines()[0].message(), "no servers or clients to launch");
    // symlink_status does not follow links, so tmp must itself be a directory and not a link to
    // one.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmpDir())));
    EXPECT_EQ(modeOf(tmpDir()), 0755u);
    EXPECT_TRUE(instanceFiles().empty());
}

// Covers an empty or null document, empty or null lists, and a servers list nested under another
// member, which must not be taken for the top-level one.
INSTANTIATE_TEST_SUITE_P(E2e, EmptyPlan,
                         ::testing::Values("{}", "null", " \n\t null \n",
                                           R"({"servers": [], "clients": []})",
                                           R"({"servers": null, "clients": null})",
                                           R"({"unrelated": [1, {"servers": [{}]}]})"));

// Mode 0700 differs from the 0755 a newly created tmp gets, so a launcher that reset the mode or
// recreated the directory would be noticed. The configuration lists no instances, which leaves
// earlier.json as the only file expected.
TEST_F(LauncherTest, ExistingTmpIsAcceptedUnchanged) {
    fs::create_directory(tmpDir());
    fs::permissions(tmpDir(), fs::perms::owner_all);
    writeFile(tmpDir() / "earlier.json", "kept");
    writeConfig("{}");
    auto& l = launch();
    EXPECT_EQ(l.waitExit(), "exit status 0") << l.transcript();
    EXPECT_EQ(modeOf(tmpDir()), 0700u);
    EXPECT_EQ(instanceFiles(), (std::vector<std::string>{"earlier.json"}));
}

}  // namespace
}  // namespace e2e
