// A descriptor the launcher inherited without close-on-exec reaches none of its children on the
// start path that copies the launcher's table into each child (close_range refused, as by a
// container profile or on a kernel before 5.9): high above 65,536, or above a descriptor limit
// lowered after it was opened, with /proc and without it. The children's descriptors are read
// from outside, through this test's own /proc.
#include <sys/resource.h>

#include <filesystem>

#include "stress_test.h"

namespace stress {
namespace {

struct InheritedCase {
    const char* name;
    int fd;         // open in the launcher, not close-on-exec
    long nofile;    // the launcher's limit, soft and hard, set once the descriptor is open; 0: kept
    bool hideProc;  // an empty tmpfs over the launcher's /proc
};

void PrintTo(const InheritedCase& c, std::ostream* os) {
    *os << c.name;
}

// The descriptors of process `pid`, sorted; empty once it is gone.
std::vector<int> descriptorsOf(pid_t pid) {
    std::vector<int> fds;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        fds.push_back(std::stoi(e.path().filename().string()));
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

class InheritedDescriptor : public StressTest,
                            public ::testing::WithParamInterface<InheritedCase> {};

TEST_P(InheritedDescriptor, ReachesNoChildOnTheCopiedTablePath) {
    const auto& c = GetParam();
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= static_cast<rlim_t>(c.fd)) {
        GTEST_SKIP() << "the hard limit here, " << own.rlim_max << ", is not above " << c.fd;
    }
    if (c.hideProc && ::geteuid() != 0) {
        GTEST_SKIP() << "hiding /proc needs root";
    }
    writeConfig(R"({"servers": [{}], "clients": [{"config": {}}]})");
    LaunchOptions opts;
    opts.env = {{"OVRA_STRESS_FD", std::to_string(c.fd)}, {"OVRA_STRESS_REFUSE", "close_range"}};
    if (c.nofile != 0) {
        opts.env.push_back({"OVRA_STRESS_NOFILE", std::to_string(c.nofile)});
    }
    if (c.hideProc) {
        opts.env.push_back({"OVRA_STRESS_HIDE_PROC", "1"});
    }
    auto& l = launch(opts);
    for (const std::string name : {"server[0]", "client[0]"}) {
        SCOPED_TRACE(name);
        // Once its record is written the stand-in holds only what it inherited.
        const auto record = startedRecord(l, name);
        ASSERT_TRUE(record) << l.transcript();
        const auto pid = static_cast<pid_t>(std::stol(record->get("pid")));
        // The launcher still holds it: only its children must not.
        const auto launcherFds = descriptorsOf(l.pid());
        EXPECT_NE(std::find(launcherFds.begin(), launcherFds.end(), c.fd), launcherFds.end());
        EXPECT_EQ(descriptorsOf(pid), (std::vector<int>{0, 1, 2})) << l.transcript();
    }
    stopOrderly(l);
}

INSTANTIATE_TEST_SUITE_P(
    Stress, InheritedDescriptor,
    ::testing::Values(InheritedCase{"HighWithProc", 70000, 0, false},
                      InheritedCase{"HighWithoutProc", 70000, 0, true},
                      InheritedCase{"AboveALoweredLimitWithProc", 15000, 10000, false},
                      InheritedCase{"AboveALoweredLimitWithoutProc", 15000, 10000, true}),
    CaseName());

}  // namespace
}  // namespace stress
