// Runs that end before any instance is started: the usage line, and every start-up error, each
// a single "error: ..." line with exit status 1, leaving no child and only the files written
// before the failure. And what the start-up check does not end the run for: a pidfd call the
// kernel lacks or refuses, which leaves the launcher holding its children by pid.
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "launcher_test.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Everything about a run that failed before starting anything: one line, status 1, no child.
void expectFailedRun(LauncherProcess& l, const fs::path& recordDir, const std::string& message) {
    EXPECT_EQ(l.waitExit(), "exit status 1") << l.transcript();
    const auto lines = l.lines();
    ASSERT_FALSE(lines.empty()) << l.transcript();
    EXPECT_TRUE(std::regex_match(lines.back().message(), std::regex(message)))
        << "expected /" << message << "/\n"
        << l.transcript();
    for (const auto& line : lines) {
        EXPECT_EQ(line.message().find("started"), std::string::npos) << l.transcript();
    }
    EXPECT_TRUE(allRecords(recordDir).empty()) << "a companion was started";
}

struct UsageCase {
    const char* name;
    std::optional<std::string> argv0;  // the launcher's path when absent
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class Usage : public LauncherTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, WithoutArgumentsNamesItselfAndFails) {
    LaunchOptions opts;
    opts.args.clear();
    opts.argv0 = GetParam().argv0;
    auto& l = launch(opts);
    expectFailedRun(l, recordDir(), ".*");
    ASSERT_EQ(l.lines().size(), 1u) << l.transcript();
    EXPECT_EQ(l.lines()[0].message(),
              "usage: " + GetParam().argv0.value_or(OVRA_LAUNCHER_PATH) + " <config.json>");
    EXPECT_FALSE(fs::exists(tmpDir()));
}

INSTANTIATE_TEST_SUITE_P(E2e, Usage,
                         ::testing::Values(UsageCase{"full_path", std::nullopt},
                                           UsageCase{"bare_name", "ovra-launcher"},
                                           UsageCase{"name_with_space", "./my launcher"},
                                           UsageCase{"empty_name", ""}),
                         CaseName());

// What the failed run must leave where tmp would be.
enum class TmpAfter { absent, asSetUp, empty };

// ovra-no-random's status when it cannot install its filter (see no_random.cpp).
constexpr const char* kNoFilter = "exit status 125";

struct StartupErrorCase {
    std::string name;
    std::optional<std::string> config;  // no config file when absent
    std::function<void(const fs::path& dir)> setUp;
    std::string message;  // regex for the whole message
    TmpAfter tmp = TmpAfter::absent;
    std::vector<std::string> wrapper = {};  // runs the launcher (LaunchOptions::wrapper)
};

void PrintTo(const StartupErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class StartupError : public LauncherTest, public ::testing::WithParamInterface<StartupErrorCase> {};

TEST_P(StartupError, EndsTheRunWithOneLineAndStatus1) {
    const auto& c = GetParam();
    if (c.config) {
        writeConfig(*c.config);
    }
    if (c.setUp) {
        c.setUp(dir());
    }
    const auto tmpBefore = fs::symlink_status(tmpDir()).type();
    LaunchOptions opts;
    opts.wrapper = c.wrapper;
    auto& l = launch(opts);
    if (!c.wrapper.empty() && l.waitExit() == kNoFilter) {
        GTEST_SKIP() << "no seccomp filter can be installed here: " << l.transcript();
    }
    expectFailedRun(l, recordDir(), c.message);
    EXPECT_EQ(l.lines().size(), 1u) << l.transcript();
    for (const auto& entry : fs::directory_iterator(dir())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("core")) << "a core file";
    }
    if (c.tmp == TmpAfter::absent) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmpDir()))) << "tmp created";
    } else if (c.tmp == TmpAfter::empty) {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmpDir())));
        EXPECT_TRUE(instanceFiles().empty());
    } else {
        EXPECT_EQ(fs::symlink_status(tmpDir()).type(), tmpBefore);
    }
}

const std::string kParseError = "error: parse config: .+";

// Runs the launcher under a seccomp filter that gives `action` (enosys, eperm, kill) to `call`,
// with the core limit raised where the hard limit allows, so that a kill that dumped core would
// leave a core file in the run's directory (with a core_pattern of "core").
std::vector<std::string> underFilter(const char* call, const char* action) {
    return {"/bin/sh",
            "-c",
            "ulimit -c unlimited 2>/dev/null; exec \"$@\"",
            "sh",
            OVRA_SECCOMP_WRAP_PATH,
            call,
            action,
            "--"};
}

// Runs the launcher with at most `limit` descriptors.
std::vector<std::string> withDescriptorLimit(int limit) {
    return {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$@\"", "sh"};
}

const std::string kCheckKernel = "error: check kernel: ";
const std::string kBelowFloor =
    " \\(the launcher needs Linux 3\\.10 or later, with this call allowed\\)";
const std::string kKilled =
    ": killed by a seccomp filter \\(SIGSYS\\); the launcher needs this call allowed";
const std::string kDescriptorLimit =
    ": Too many open files \\(the descriptor limit, ulimit -n or LimitNOFILE=, is too low for "
    "the launcher\\)";
constexpr const char* kOneServer = R"({"servers": [{}]})";

// A configuration whose server entry is fine and whose first client has `member` inside
// "listen"; the bad client must keep even the server's file from being written.
std::string clientListen(const std::string& member) {
    return R"({"servers": [{}], "clients": [{"listen": {)" + member + "}}]}";
}

INSTANTIATE_TEST_SUITE_P(
    E2e, StartupError,
    ::testing::Values(
        StartupErrorCase{"missing_config", std::nullopt, nullptr,
                         "error: read config: .*config\\.json.*"},
        StartupErrorCase{"config_is_a_directory", std::nullopt,
                         [](const fs::path& d) { fs::create_directory(d / "config.json"); },
                         "error: read config: .*config\\.json.*"},
        StartupErrorCase{"empty_file", "", nullptr, kParseError},
        StartupErrorCase{"syntax_error", R"({"servers": [})", nullptr, kParseError},
        StartupErrorCase{"text_after_the_document", "{} {}", nullptr, kParseError},
        StartupErrorCase{"document_an_array", "[]", nullptr, kParseError},
        StartupErrorCase{"servers_an_object", R"({"servers": {}})", nullptr, kParseError},
        StartupErrorCase{"clients_a_string", R"({"clients": "x"})", nullptr, kParseError},
        StartupErrorCase{"broken_raw_server_text", R"({"servers": [{}, {"a": }]})", nullptr,
                         kParseError},
        StartupErrorCase{"listen_a_string", R"({"servers": [{}], "clients": [{"listen": "x"}]})",
                         nullptr, kParseError},
        StartupErrorCase{"ip_a_number", clientListen(R"("ip": 1)"), nullptr, kParseError},
        StartupErrorCase{"proto_a_boolean", clientListen(R"("proto": true)"), nullptr, kParseError},
        StartupErrorCase{"port_with_fraction", clientListen(R"("port": 80.0)"), nullptr,
                         kParseError},
        StartupErrorCase{"port_with_exponent", clientListen(R"("port": 8e1)"), nullptr,
                         kParseError},
        StartupErrorCase{"port_a_string", clientListen(R"("port": "80")"), nullptr, kParseError},
        StartupErrorCase{"port_beyond_64_bits", clientListen(R"("port": 9223372036854775808)"),
                         nullptr, kParseError},
        StartupErrorCase{"tmp_is_a_file", kOneServer,
                         [](const fs::path& d) { writeFile(d / "tmp", "in the way"); },
                         "error: create tmp dir: .*tmp.*", TmpAfter::asSetUp},
        // Nobody, root included, can create a file directly under /proc.
        StartupErrorCase{
            "server_file_unwritable", kOneServer,
            [](const fs::path& d) { fs::create_directory_symlink("/proc", d / "tmp"); },
            "error: server\\[0\\]: write temp file: .*tmp/.*", TmpAfter::asSetUp},
        StartupErrorCase{
            "client_file_unwritable", R"({"clients": [{}]})",
            [](const fs::path& d) { fs::create_directory_symlink("/proc", d / "tmp"); },
            "error: client\\[0\\]: write temp file: .*tmp/.*", TmpAfter::asSetUp},
        // getrandom fails with EPERM under a seccomp filter.
        StartupErrorCase{"random_source_fails",
                         kOneServer,
                         nullptr,
                         "failed to generate GUID: .*getrandom.*",
                         TmpAfter::empty,
                         {OVRA_NO_RANDOM_PATH}},
        // The descriptor limit, named as such: no room for the check's pipe, or for the
        // descriptor of its first call.
        StartupErrorCase{"no_descriptor_for_the_pipe", kOneServer, nullptr,
                         kCheckKernel + "pipe2" + kDescriptorLimit, TmpAfter::absent,
                         withDescriptorLimit(4)},
        StartupErrorCase{"no_descriptor_for_the_first_call", kOneServer, nullptr,
                         kCheckKernel + "epoll_create1" + kDescriptorLimit, TmpAfter::absent,
                         withDescriptorLimit(5)}),
    CaseName());

// Every call of the kernel floor missing, refused, or killing its caller: the check names it,
// and a kill takes only the check's probe, leaving no core.
std::vector<StartupErrorCase> floorCases() {
    std::vector<StartupErrorCase> cases;
    for (const char* call : {"epoll_create1", "timerfd_create", "signalfd4", "eventfd2"}) {
        const std::string c = call;
        cases.push_back({c + "_missing", kOneServer, nullptr,
                         kCheckKernel + c + ": Function not implemented" + kBelowFloor,
                         TmpAfter::absent, underFilter(call, "enosys")});
        cases.push_back({c + "_refused", kOneServer, nullptr,
                         kCheckKernel + c + ": Operation not permitted" + kBelowFloor,
                         TmpAfter::absent, underFilter(call, "eperm")});
        cases.push_back({c + "_kills", kOneServer, nullptr, kCheckKernel + c + kKilled,
                         TmpAfter::absent, underFilter(call, "kill")});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Floor, StartupError, ::testing::ValuesIn(floorCases()), CaseName());

// Without a pidfd call, missing, refused or killing its caller, the launcher holds its children
// by pid: it starts and stops them as always, holding no pidfd, with no line about it. A kill
// takes only the check's probe, leaving no core. waitid and clone are refused only with P_PIDFD
// and CLONE_PIDFD, as a kernel before 5.4 and 5.2 refuses or ignores them; the run needs both
// calls otherwise.
struct WithoutPidfdsCase {
    std::string name;
    const char* call;  // as seccomp-wrap names it
    const char* action;
};

void PrintTo(const WithoutPidfdsCase& c, std::ostream* os) {
    *os << c.name;
}

class WithoutPidfds : public LauncherTest,
                      public ::testing::WithParamInterface<WithoutPidfdsCase> {};

TEST_P(WithoutPidfds, RunsOnThePidPath) {
    writeConfig(R"({"servers": [{}], "clients": [{"config": {}}]})");
    LaunchOptions opts;
    opts.wrapper = underFilter(GetParam().call, GetParam().action);
    auto& l = launch(opts);
    if (!l.waitStarted("server[0]") && l.waitExit(0s) == kNoFilter) {
        GTEST_SKIP() << "no seccomp filter can be installed here: " << l.transcript();
    }
    ASSERT_TRUE(startedRecord(l, "server[0]") && startedRecord(l, "client[0]"));
    EXPECT_EQ(pidfdsHeldBy(l.pid()), 0u) << "a pidfd held";
    stopOrderly(l);
    std::vector<std::string> messages;
    for (const auto& line : l.lines()) {
        if (!line.message().ends_with(".json")) {  // the "config -> tmp/..." lines
            messages.push_back(line.message().substr(0, line.message().find(" (pid ")));
        }
    }
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"all processes stopped", "shutting down...",
                                                  "started client[0]", "started server[0]",
                                                  "stopping client[0]", "stopping server[0]"}))
        << l.transcript();
    for (const auto& entry : fs::directory_iterator(dir())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("core")) << "a core file";
    }
}

std::vector<WithoutPidfdsCase> withoutPidfdsCases() {
    std::vector<WithoutPidfdsCase> cases;
    for (const char* call : {"pidfd_open", "pidfd_send_signal", "waitid_pidfd", "clone_pidfd"}) {
        const std::string c = call;
        cases.push_back({c + "_missing", call, "enosys"});
        cases.push_back({c + "_refused", call, "eperm"});
        cases.push_back({c + "_kills", call, "kill"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(E2e, WithoutPidfds, ::testing::ValuesIn(withoutPidfdsCases()), CaseName());

// The second client's file is the only one larger than the launcher's file-size limit, so its
// write alone fails (EFBIG), also for root.
TEST_F(LauncherTest, SecondClientFileUnwritableLeavesEarlierFilesAndStartsNothing) {
    const std::string big(4096, 'x');
    writeConfig(R"({"servers": [{"s": 0}, {"s": 1}], "clients": [{"config": {"c": 0}}, )"
                R"({"config": {"pad": ")" +
                big + R"("}}]})");
    LaunchOptions opts;
    opts.fileSizeLimit = 1024;
    auto& l = launch(opts);
    expectFailedRun(l, recordDir(), "error: client\\[1\\]: write temp file: .*tmp/.*");

    const auto lines = l.lines();
    ASSERT_EQ(lines.size(), 4u) << l.transcript();
    const std::vector<std::pair<std::string, std::string>> written = {
        {"server[0]", R"({"s": 0})"}, {"server[1]", R"({"s": 1})"}, {"client[0]", R"({"c": 0})"}};
    for (std::size_t i = 0; i < written.size(); ++i) {
        const auto& [name, bytes] = written[i];
        const std::string prefix = name + " config -> ";
        ASSERT_TRUE(lines[i].message().starts_with(prefix)) << l.transcript();
        EXPECT_EQ(readFile(dir() / lines[i].message().substr(prefix.size())), bytes) << name;
    }
}

}  // namespace
}  // namespace e2e
