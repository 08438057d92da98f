// Between fork and exec: process group, working directory, umask, the three standard streams,
// the extra descriptors, every other descriptor closed, every signal disposition reset to its
// default before the chosen ones are ignored (an ignored disposition survives exec, a handler
// does not), the signal mask, the file-size limit.
#include "launcher_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace e2e {
namespace {

std::vector<char*> cStrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    for (const auto& s : v) {
        out.push_back(const_cast<char*>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// Closes every descriptor from 3 up except those in `keep` (sorted).
void closeAllBut(const std::vector<int>& keep) {
    unsigned lo = 3;
    for (int fd : keep) {
        if (static_cast<unsigned>(fd) > lo) {
            ::syscall(SYS_close_range, lo, static_cast<unsigned>(fd) - 1, 0U);
        }
        lo = std::max(lo, static_cast<unsigned>(fd) + 1);
    }
    ::syscall(SYS_close_range, lo, UINT_MAX, 0U);
}

void setSignals(const SpawnPlan& p, const sigset_t& blocked) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) {
            ::sigaction(s, &dfl, nullptr);  // EINVAL for the C library's own signals
        }
    }
    for (int s : p.ignoredSignals) {
        ::sigaction(s, &ign, nullptr);
    }
    if (p.fileSizeLimit) {
        ::sigaction(SIGXFSZ, &ign, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

[[noreturn]] void becomeLauncher(const SpawnPlan& p, char* const* argv, char* const* envp,
                                 const sigset_t& blocked, const std::vector<int>& keep) {
    if (::setpgid(0, 0) != 0 || ::chdir(p.dir.c_str()) != 0) {
        ::_exit(127);
    }
    ::umask(p.umask);
    if (::dup2(p.stdinFd, 0) < 0 || ::dup2(p.stdoutFd, 1) < 0 || ::dup2(p.stderrFd, 2) < 0) {
        ::_exit(127);
    }
    for (int fd : p.extraFds) {
        if (::dup2(p.devNullFd, fd) < 0) {
            ::_exit(127);
        }
    }
    closeAllBut(keep);
    if (p.fileSizeLimit) {
        const rlimit lim{*p.fileSizeLimit, *p.fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    setSignals(p, blocked);
    ::execve(p.program.c_str(), argv, envp);
    ::_exit(127);
}

}  // namespace

pid_t spawnLauncher(const SpawnPlan& plan) {
    const std::vector<char*> argv = cStrings(plan.argv);
    const std::vector<char*> envp = cStrings(plan.env);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : plan.blockedSignals) {
        sigaddset(&blocked, s);
    }
    std::vector<int> keep = plan.extraFds;
    std::sort(keep.begin(), keep.end());

    const pid_t pid = ::fork();
    if (pid == 0) {
        becomeLauncher(plan, argv.data(), envp.data(), blocked, keep);
    }
    if (pid > 0) {
        ::setpgid(pid, pid);  // also here, so the group exists before fork returns to the test
    }
    return pid;
}

std::string findInPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

}  // namespace e2e
