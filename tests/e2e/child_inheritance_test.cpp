// What a child inherits from the launcher, however the launcher itself was started: only fds
// 0, 1 and 2 (stdin on /dev/null, stdout and stderr the launcher's own), an empty signal mask,
// no ignored signal but those the launcher found ignored other than SIGINT, SIGTERM and
// SIGPIPE, the launcher's process group, session and working directory.
#include <signal.h>
#include <unistd.h>

#include "launcher_test.h"

namespace e2e {
namespace {

struct InheritanceCase {
    const char* name;
    std::vector<int> extraFds;
    std::vector<int> ignored;
    std::vector<int> blocked;
    std::uint64_t childIgnores = 0;  // SigIgn the children must show
};

void PrintTo(const InheritanceCase& c, std::ostream* os) {
    *os << c.name;
}

class ChildInheritance : public LauncherTest,
                         public ::testing::WithParamInterface<InheritanceCase> {};

TEST_P(ChildInheritance, IsCleanWhateverTheLauncherInherited) {
    const auto& c = GetParam();
    writeConfig(R"({"servers": [{}], "clients": [{"config": {}}]})");
    LaunchOptions opts;
    opts.extraFds = c.extraFds;
    opts.ignoredSignals = c.ignored;
    opts.blockedSignals = c.blocked;
    auto& l = launch(opts);
    std::vector<std::string> paths;
    for (const std::string name : {"server[0]", "client[0]"}) {
        SCOPED_TRACE(name);
        const auto r = startedRecord(l, name);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->fds(), (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(r->get("fd0"), "/dev/null");
        EXPECT_EQ(r->get("fd1"), stdoutFile().string());
        EXPECT_EQ(r->get("fd2"), l.stderrLink());
        EXPECT_EQ(r->mask("SigBlk"), 0u);
        // Exactly: this also catches the C library's own signals 32 and 33, which glibc's
        // posix_spawn leaves ignored in the child (an ignored disposition survives exec).
        EXPECT_EQ(r->mask("SigIgn"), c.childIgnores) << "SigIgn " << r->get("SigIgn");
        EXPECT_EQ(r->mask("SigIgn") & (sigBit(SIGINT) | sigBit(SIGTERM) | sigBit(SIGPIPE)), 0u);
        EXPECT_EQ(r->get("ppid"), std::to_string(l.pid()));
        EXPECT_EQ(r->get("pgid"), std::to_string(::getpgid(l.pid())));
        EXPECT_EQ(r->get("sid"), std::to_string(::getsid(l.pid())));
        EXPECT_EQ(r->get("cwd"), dir().string());
        paths.push_back(r->get("config.path"));
    }
    // Stop signals the launcher found ignored or blocked still stop it.
    stopOrderly(l);
    // The children wrote straight into the launcher's standard output.
    const std::string out = readFile(stdoutFile());
    EXPECT_NE(out.find("ovra-server: running with " + paths[0] + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ovra-client: running with " + paths[1] + "\n"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, ChildInheritance,
    ::testing::Values(
        InheritanceCase{"clean_start", {}, {}, {}},
        InheritanceCase{"extra_descriptors", {5, 9}, {}, {}},
        InheritanceCase{"stop_and_pipe_signals_ignored", {}, {SIGINT, SIGTERM, SIGPIPE}, {}},
        InheritanceCase{
            "signals_blocked", {}, {}, {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGUSR1, SIGCHLD}},
        InheritanceCase{"hangup_ignored_passes_on", {}, {SIGHUP}, {}, sigBit(SIGHUP)},
        InheritanceCase{"all_at_once",
                        {3, 5, 9, 63},
                        {SIGINT, SIGTERM, SIGPIPE, SIGHUP},
                        {SIGTERM, SIGUSR1, SIGCHLD, SIGALRM},
                        sigBit(SIGHUP)}),
    CaseName());

}  // namespace
}  // namespace e2e
