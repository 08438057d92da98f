// The launch plan: records in order with their names and command lines, one instance file per
// entry holding its raw text, the log line of each, and where building stops on a failure.
#include "config/launch_plan.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace ovra {
namespace {

using testing_support::instanceFileName;
using testing_support::LogCapture;
using testing_support::readFile;
using testing_support::TempDir;

// Lowers the soft limit on file size, with SIGXFSZ ignored, so that writing more than `bytes`
// into one file fails with EFBIG: a failure chosen by content, which applies to root too.
class FileSizeLimit {
  public:
    // The signal is ignored before the limit is lowered, because the default action of SIGXFSZ
    // ends the process. Both settings hold for the whole process, so any file written while this
    // object lives is bound by the limit.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = old_;
        // Only the soft limit changes. The hard limit stays as it was, since a process without
        // privileges could not raise it again and the destructor could not restore the old state.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Undoes the constructor in reverse: the limit is lifted first, so that at no time is the low
    // limit in force with the old signal handling.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, oldHandler_);
    }
    // A copy would restore the old settings a second time, perhaps while another limit is meant to
    // be in force.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    // Soft and hard limit as they were found, kept for the destructor.
    rlimit old_{};
    sighandler_t oldHandler_ = SIG_DFL;
};

// GoogleTest builds a new fixture for each test, so each starts with its own directory and
// captured log. The names of instance files cannot be known beforehand, so the tests learn them
// from the log lines and then compare those paths with the command lines and the files.
class LaunchPlanTest : public testing::Test {
  protected:
    // The path each "<name> config -> <path>" line names, in log order, checking the names.
    std::vector<std::string> loggedPaths(const std::vector<std::string>& names) const {
        const auto lines = log_.messages();
        // A wrong number of lines is reported but does not stop the function, which has to return
        // a value. The loop therefore stays within the shorter list, and callers check the size of
        // the result before they index it.
        EXPECT_EQ(lines.size(), names.size());
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < lines.size() && i < names.size(); ++i) {
            const std::string prefix = names[i] + " config -> ";
            EXPECT_TRUE(lines[i].starts_with(prefix)) << lines[i];
            paths.push_back(lines[i].substr(prefix.size()));
        }
        return paths;
    }

    // Checks that `path` is a fresh instance file in the test's directory holding `content`.
    void expectInstanceFile(const std::string& path, const std::string& content) const {
        // The slash at the end keeps a sibling directory whose name merely begins the same way
        // from matching.
        const std::string prefix = dir_.path() + "/";
        // Guards the substr below, which relies on the prefix being there. The ASSERT leaves only
        // this helper, and the calling test goes on.
        ASSERT_TRUE(path.starts_with(prefix)) << path;
        EXPECT_TRUE(std::regex_match(path.substr(prefix.size()), instanceFileName())) << path;
        EXPECT_EQ(readFile(path), content) << path;
    }

    TempDir dir_;
    LogCapture log_;
};

TEST(CompanionPrograms, LiveInTheConfiguredDirectory) {
    // The directory comes in as a macro that must expand to a string literal, since it is joined
    // to the file name by literal concatenation. The comparison is of contents, not of pointers.
    EXPECT_STREQ(kServerProgram, OVRA_COMPANION_DIR "/ovra-server");
    EXPECT_STREQ(kClientProgram, OVRA_COMPANION_DIR "/ovra-client");
}

TEST_F(LaunchPlanTest, ServersGetTheirFileAfterDashC) {
    // Server entries are raw JSON of any kind. The line breaks of the first must reach its file
    // unchanged, and "null" is text to be written like any other, not a missing entry.
    const Config cfg{{"{\n  \"a\": 1\n}", "\"s\"", "null"}, {}};
    auto plan = buildLaunchPlan(cfg, dir_.path());
    ASSERT_TRUE(plan) << plan.error().text();
    const auto paths = loggedPaths({"server[0]", "server[1]", "server[2]"});
    ASSERT_EQ(plan.value().size(), 3u);
    ASSERT_EQ(paths.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const managedProcess& mp = *plan.value()[i];
        EXPECT_EQ(mp.name, "server[" + std::to_string(i) + "]");
        EXPECT_EQ(mp.cmdLine, (std::vector<std::string>{kServerProgram, "-c", paths[i]}));
        // Building fills in the name and the command line only; `cmd` is still unset in the
        // finished plan.
        EXPECT_FALSE(mp.cmd.has_value());
        expectInstanceFile(paths[i], cfg.Servers[i]);
    }
}

struct ClientCase {
    const char* name;
    // Filled by position in the cases: first the address, port and protocol that end up in -i, -l
    // and -u, then the address and port for -s and -p, and last the raw config text.
    ClientEntry entry;
    std::vector<std::string> args;  // after the program; "PATH" stands for the instance file
};

// The case name is enough to identify a failure and keeps the output short.
void PrintTo(const ClientCase& c, std::ostream* os) {
    *os << c.name;
}

// LaunchPlanTest already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class ClientCommandLine : public LaunchPlanTest, public testing::WithParamInterface<ClientCase> {};

TEST_P(ClientCommandLine, IsBuiltFromTheEntry) {
    auto plan = buildLaunchPlan(Config{{}, {GetParam().entry}}, dir_.path());
    ASSERT_TRUE(plan) << plan.error().text();
    const auto paths = loggedPaths({"client[0]"});
    ASSERT_EQ(plan.value().size(), 1u);
    ASSERT_EQ(paths.size(), 1u);
    std::vector<std::string> want{kClientProgram};
    for (const std::string& arg : GetParam().args) {
        // The file's name exists only once the plan has been built, so the placeholder is replaced
        // here and not in the case table.
        want.push_back(arg == "PATH" ? paths[0] : arg);
    }
    EXPECT_EQ(plan.value()[0]->name, "client[0]");
    EXPECT_EQ(plan.value()[0]->cmdLine, want);
    expectInstanceFile(paths[0], GetParam().entry.Config);
}

// The -u flag appears for exactly "udp"; another case or a trailing blank counts as TCP. The other
// flags are passed even when their fields are absent, with an empty string or 0 as the value.
// Ports go through as signed 64-bit numbers with no range check, so -1 and both extremes are
// printed as they are. The lambda turns the case names into test names, so they must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Entries, ClientCommandLine,
    testing::Values(
        ClientCase{"Tcp",
                   {{"127.0.0.1", 1080, "tcp"}, {"10.0.0.1", 443}, "{\"k\": 1}"},
                   {"-s", "10.0.0.1", "-p", "443", "-l", "1080", "-i", "127.0.0.1", "-c", "PATH"}},
        ClientCase{
            "Udp",
            {{"::1", 53, "udp"}, {"example.org", 5353}, "{}"},
            {"-s", "example.org", "-p", "5353", "-l", "53", "-i", "::1", "-u", "-c", "PATH"}},
        ClientCase{"UpperCaseUdpIsTcp",
                   {{"a", 1, "UDP"}, {"b", 2}, "1"},
                   {"-s", "b", "-p", "2", "-l", "1", "-i", "a", "-c", "PATH"}},
        ClientCase{"UdpWithSpaceIsTcp",
                   {{"a", 1, "udp "}, {"b", 2}, "1"},
                   {"-s", "b", "-p", "2", "-l", "1", "-i", "a", "-c", "PATH"}},
        ClientCase{
            "AbsentEverything", {}, {"-s", "", "-p", "0", "-l", "0", "-i", "", "-c", "PATH"}},
        ClientCase{"NullConfig",
                   {{}, {}, "null"},
                   {"-s", "", "-p", "0", "-l", "0", "-i", "", "-c", "PATH"}},
        ClientCase{"PortsUnchecked",
                   {{"x", -1, ""}, {"y", std::numeric_limits<std::int64_t>::min()}, "[]"},
                   {"-s", "y", "-p", "-9223372036854775808", "-l", "-1", "-i", "x", "-c", "PATH"}},
        ClientCase{
            "LargestPort",
            {{"", std::numeric_limits<std::int64_t>::max(), "udp"}, {}, ""},
            {"-s", "", "-p", "0", "-l", "9223372036854775807", "-i", "", "-u", "-c", "PATH"}}),
    [](const testing::TestParamInfo<ClientCase>& p) { return p.param.name; });

TEST_F(LaunchPlanTest, ServersFirstThenClientsEachCountedFromZero) {
    Config cfg{{"\"s0\"", "\"s1\""}, {}};
    for (int i = 0; i < 3; ++i) {
        ClientEntry ce;
        // A different text for each client, so that files swapped between entries would be
        // noticed.
        ce.Config = "{\"client\": " + std::to_string(i) + "}";
        cfg.Clients.push_back(ce);
    }
    auto plan = buildLaunchPlan(cfg, dir_.path());
    ASSERT_TRUE(plan) << plan.error().text();
    const std::vector<std::string> names{"server[0]", "server[1]", "client[0]", "client[1]",
                                         "client[2]"};
    const auto paths = loggedPaths(names);
    ASSERT_EQ(plan.value().size(), names.size());
    ASSERT_EQ(paths.size(), names.size());
    const std::vector<std::string> contents{cfg.Servers[0], cfg.Servers[1], cfg.Clients[0].Config,
                                            cfg.Clients[1].Config, cfg.Clients[2].Config};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(plan.value()[i]->name, names[i]);
        // The instance file is the last argument for servers and clients alike.
        EXPECT_EQ(plan.value()[i]->cmdLine.back(), paths[i]);
        expectInstanceFile(paths[i], contents[i]);
    }
    // One file per entry and nothing else: no helper file may be left in the directory.
    EXPECT_EQ(testing_support::countFiles(dir_.path()), names.size());
}

TEST_F(LaunchPlanTest, EmptyConfigGivesEmptyPlan) {
    // Having nothing to launch is a success with an empty plan, not an error, and it leaves
    // neither log lines nor files.
    auto plan = buildLaunchPlan(Config{}, dir_.path());
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_TRUE(plan.value().empty());
    EXPECT_TRUE(log_.messages().empty());
    EXPECT_EQ(testing_support::countFiles(dir_.path()), 0u);
}

// Every run adds its own files; none is reused.
TEST_F(LaunchPlanTest, SecondBuildAddsNewFiles) {
    // One server and one client make two files per build, so two builds give four. If the second
    // reused or overwrote any, the count would be lower.
    const Config cfg{{"1"}, {ClientEntry{}}};
    ASSERT_TRUE(buildLaunchPlan(cfg, dir_.path()));
    ASSERT_TRUE(buildLaunchPlan(cfg, dir_.path()));
    EXPECT_EQ(testing_support::countFiles(dir_.path()), 4u);
}

// From the configuration's bytes to the instance files: each file holds its entry's bytes.
TEST_F(LaunchPlanTest, InstanceFilesHoldTheDocumentsOwnBytes) {
    // Chosen so that parsing and writing it out again would show: mixed line ends and tabs, an
    // escape that could be written as a plain character, and a number with a spare zero and a
    // capital E.
    const std::string server = "{\n\t\"name\" : \"\\u00e9\",\r\n  \"n\": 1.50E+3\n}";
    const std::string client = "[ \"x\" ,\n null ]";
    const std::string doc = "{\"servers\": [ " + server +
                            " , \"two\"],\n \"clients\": [{\"config\": " + client +
                            "}, null, {\"config\": null}]}";
    auto cfg = decodeConfig(doc);
    ASSERT_TRUE(cfg) << cfg.error().text();
    auto plan = buildLaunchPlan(cfg.value(), dir_.path());
    ASSERT_TRUE(plan) << plan.error().text();
    const auto paths =
        loggedPaths({"server[0]", "server[1]", "client[0]", "client[1]", "client[2]"});
    ASSERT_EQ(paths.size(), 5u);
    expectInstanceFile(paths[0], server);
    expectInstanceFile(paths[1], "\"two\"");
    expectInstanceFile(paths[2], client);
    // A client that is itself null has no config, so its file is empty. The next one has a config
    // whose value is null, and those four characters are written.
    expectInstanceFile(paths[3], "");
    expectInstanceFile(paths[4], "null");
}

TEST_F(LaunchPlanTest, MissingDirFailsAtTheFirstEntry) {
    // This directory is never created, so opening the first instance file in it fails.
    const std::string tmpDir = dir_.path() + "/missing";
    // The random part of the file name is matched as 36 hexadecimal digits and hyphens. The prefix
    // naming the entry is added for each case below.
    const std::string cause =
        "write temp file: open " + tmpDir + "/[0-9a-f-]{36}\\.json: No such file or directory";
    // The config also holds a client, yet the error names server[0]: the build stops at the first
    // failure.
    auto servers = buildLaunchPlan(Config{{"1"}, {ClientEntry{}}}, tmpDir);
    ASSERT_FALSE(servers);
    EXPECT_TRUE(std::regex_match(servers.error().text(), std::regex("server\\[0\\]: " + cause)))
        << servers.error().text();
    auto clients = buildLaunchPlan(Config{{}, {ClientEntry{}}}, tmpDir);
    ASSERT_FALSE(clients);
    EXPECT_TRUE(std::regex_match(clients.error().text(), std::regex("client\\[0\\]: " + cause)))
        << clients.error().text();
    // An entry is logged only after its file has been written, so neither failed build leaves a
    // line.
    EXPECT_TRUE(log_.messages().empty());
}

// A client whose file cannot be written stops the build; the files written before it stay.
class FailingClient : public LaunchPlanTest {
  protected:
    // 65536 bytes. The oversized config is 131072 characters plus two quotes, well over the limit,
    // while the other files are a few bytes long.
    static constexpr rlim_t kLimit = 64 << 10;

    Config withOversizedClient(std::size_t failing) const {
        Config cfg{{"\"s0\"", "{\"s\": 1}", "[2]"}, {}};
        // Makes failing + 2 clients, so there is always one after the failing one. With failing =
        // 1 they are client[0], client[1] and client[2], and the last must not be reached.
        for (std::size_t i = 0; i <= failing + 1; ++i) {
            ClientEntry ce;
            ce.Config = i == failing ? "\"" + std::string(2 * kLimit, 'x') + "\"" : "{}";
            cfg.Clients.push_back(ce);
        }
        return cfg;
    }

    /// The plan of `cfg`, built while no file may grow beyond kLimit.
    Result<LaunchPlan> buildUnderLimit(const Config& cfg) const {
        // Lives only for this call. The limit is gone again before the tests read files back or
        // write any output.
        FileSizeLimit limit(kLimit);
        return buildLaunchPlan(cfg, dir_.path());
    }
};

TEST_F(FailingClient, EveryServerFileIsWrittenBeforeTheFirstClient) {
    const Config cfg = withOversizedClient(0);
    const Result<LaunchPlan> plan = buildUnderLimit(cfg);
    ASSERT_FALSE(plan);
    EXPECT_TRUE(std::regex_match(plan.error().text(),
                                 std::regex("client\\[0\\]: write temp file: write " + dir_.path() +
                                            "/[0-9a-f-]{36}\\.json: File too large")))
        << plan.error().text();
    // The log names the three servers and no client, which shows that their files were finished
    // before the first client was tried and that the failed client was not logged.
    const auto paths = loggedPaths({"server[0]", "server[1]", "server[2]"});
    ASSERT_EQ(paths.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        expectInstanceFile(paths[i], cfg.Servers[i]);
    }
}

TEST_F(FailingClient, SecondClientLeavesEarlierFiles) {
    const Config cfg = withOversizedClient(1);
    const Result<LaunchPlan> plan = buildUnderLimit(cfg);
    ASSERT_FALSE(plan);
    EXPECT_TRUE(plan.error().text().starts_with("client[1]: write temp file: write "))
        << plan.error().text();
    // The log ends with client[0], the last entry whose file was written in full; neither the
    // failing client nor the one after it has a line.
    const auto paths = loggedPaths({"server[0]", "server[1]", "server[2]", "client[0]"});
    ASSERT_EQ(paths.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        expectInstanceFile(paths[i], cfg.Servers[i]);
    }
    expectInstanceFile(paths[3], "{}");
    // The failed file may stay behind, cut short; client[2] is never reached.
    EXPECT_LE(testing_support::countFiles(dir_.path()), 5u);
}

}  // namespace
}  // namespace ovra
