// The start-up checks of the kernel, each run in a forked copy of the test under a seccomp
// filter that makes one call fail as an older kernel or a stricter profile would, or kill its
// caller as a service manager's filter does.
#include "process/kernel_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/unique_fd.h"
#include "support/seccomp_filter.h"

namespace ovra {
namespace {

using testing_support::filterOneCall;

constexpr std::uint32_t kAllowAll = SECCOMP_RET_ALLOW;

struct Case {
    const char* name;
    long call;
    std::uint32_t action;
    std::string floorError;  // empty: the floor holds
    bool shareTable;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

/// What the checks find under `c`'s filter: the floor's error text, or "ok", then the path as
/// "memory table" flags.
std::string checkUnder(const Case& c) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return "pipe2 failed";
    }
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        readEnd.reset();
        if (c.action != kAllowAll && filterOneCall(c.call, c.action) < 0) {
            ::_exit(2);
        }
        Status floor = checkKernelFloor();
        std::string out = floor ? "ok" : floor.error().text();
        if (floor) {
            const StartPath path = probeStartPath();
            out += std::string(path.shareMemory ? " memory" : " -") +
                   (path.shareTable ? " table" : " -");
        }
        (void)!::write(writeEnd.get(), out.data(), out.size());
        ::_exit(0);
    }
    writeEnd.reset();
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        out += " (the check's process ended with status " + std::to_string(status) + ")";
    }
    return out;
}

class KernelSupportTest : public testing::TestWithParam<Case> {};

// The launcher survives every filter here: a call that kills is made only by the probe.
TEST_P(KernelSupportTest, FindsWhatTheKernelRefuses) {
    const Case& c = GetParam();
    const std::string found = checkUnder(c);
    if (!c.floorError.empty()) {
        EXPECT_EQ(found, c.floorError +
                             " (the launcher needs Linux 5.4 or later, with this call allowed)");
        return;
    }
    // This machine's kernel is 5.16 or later: children always share the launcher's memory.
    EXPECT_EQ(found, std::string("ok memory ") + (c.shareTable ? "table" : "-"));
}

const std::uint32_t kEnosys = SECCOMP_RET_ERRNO | ENOSYS;
const std::uint32_t kEperm = SECCOMP_RET_ERRNO | EPERM;
const std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;

INSTANTIATE_TEST_SUITE_P(
    Filters, KernelSupportTest,
    testing::Values(Case{"NoFilter", 0, kAllowAll, "", true},
                    Case{"CloseRangeMissing", SYS_close_range, kEnosys, "", false},
                    Case{"CloseRangeRefused", SYS_close_range, kEperm, "", false},
                    Case{"CloseRangeKills", SYS_close_range, kKill, "", false},
                    Case{"PidfdOpenMissing", SYS_pidfd_open, kEnosys,
                         "pidfd_open: Function not implemented", true},
                    Case{"PidfdSendSignalRefused", SYS_pidfd_send_signal, kEperm,
                         "pidfd_send_signal: Operation not permitted", true},
                    Case{"WaitidMissing", SYS_waitid, kEnosys,
                         "waitid(P_PIDFD): Function not implemented", true}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
}  // namespace ovra
