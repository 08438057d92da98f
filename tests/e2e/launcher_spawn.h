// Starting the launcher with a chosen inheritance: which descriptors it holds, which signals it
// finds ignored or blocked, its file-size limit. Everything is prepared before fork; between
// fork and exec the child makes only async-signal-safe calls, since the test has other threads.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct SpawnPlan {
    std::string program;
    std::vector<std::string> argv;
    std::vector<std::string> env;  // "NAME=value"
    std::string dir;
    int stdinFd = -1, stdoutFd = -1, stderrFd = -1, devNullFd = -1;  // all at or above kHighFd
    std::vector<int> extraFds;  // each below kHighFd, opened on devNullFd in the child
    std::vector<int> ignoredSignals;
    std::vector<int> blockedSignals;
    std::optional<rlim_t> fileSizeLimit;
    mode_t umask = 022;
};

/// Descriptors the plan hands over are moved at or above this number, out of the way of the
/// descriptors the child is to hold.
inline constexpr int kHighFd = 64;

/// Forks and executes the plan in a new process group of its own. Returns the child's pid, or
/// -1 with errno set when fork fails; an exec failure ends the child with status 127.
pid_t spawnLauncher(const SpawnPlan& plan);

/// The first executable `program` on PATH (or /usr/bin:/bin without one); empty when none.
std::string findInPath(const std::string& program);

}  // namespace e2e
