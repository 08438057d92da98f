// startup-steps: counts the instructions a program runs from its first one until it has
// blocked SIGINT and SIGTERM, then sends it SIGTERM and reports how it ended. The kernel tests
// (init.sh) run it on the static launcher, whose start-up window is those instructions: a stop
// signal that comes in them ends the launcher by its default action instead of the orderly
// shutdown.
//
//   startup-steps LIMIT -- COMMAND [ARG...]
//
// The command runs under ptrace (PTRACE_TRACEME, then its exec), with standard input, output
// and error on /dev/null, one instruction at a time (PTRACE_SINGLESTEP) from the stop at the
// end of its exec, until /proc/PID/status's SigBlk holds both signals or LIMIT instructions
// have run. Then it gets SIGTERM and is let go. Prints two lines:
//
//   blocked after N instructions      (or: still unblocked after LIMIT instructions)
//   SIGTERM then: orderly|default action|signal S|status S|ended while stepped|still running
//
// and exits 0 only when the signals were blocked within LIMIT and the end was orderly (exit
// status 0 within 30 s of the SIGTERM), 1 otherwise, 125 on a usage or set-up error.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::uint64_t kStopSignals =
    (std::uint64_t{1} << (SIGINT - 1)) | (std::uint64_t{1} << (SIGTERM - 1));

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "startup-steps: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(125);
}

// The SigBlk mask of /proc/PID/status, read anew through `fd` (the file kept open); ~0 when it
// cannot be read, which a stepped process's status never is.
std::uint64_t blockedSignals(int fd) {
    char buf[4096];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) {
        return ~std::uint64_t{0};
    }
    buf[n] = '\0';
    const char* line = std::strstr(buf, "\nSigBlk:");
    if (line == nullptr) {
        return ~std::uint64_t{0};
    }
    return std::strtoull(line + 8, nullptr, 16);
}

// How the process ended, once it has, within `seconds`; killed and "still running" otherwise.
std::string waitEnd(pid_t pid, int seconds) {
    for (int tick = 0; tick < seconds * 100; ++tick) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            die("waitpid");
        }
        if (r == pid && WIFEXITED(status)) {
            return WEXITSTATUS(status) == 0 ? "orderly"
                                            : "status " + std::to_string(WEXITSTATUS(status));
        }
        if (r == pid && WIFSIGNALED(status)) {
            return WTERMSIG(status) == SIGTERM ? "default action"
                                               : "signal " + std::to_string(WTERMSIG(status));
        }
        const timespec tenMs{0, 10'000'000};
        ::nanosleep(&tenMs, nullptr);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return "still running " + std::to_string(seconds) + " s after SIGTERM";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: startup-steps LIMIT -- COMMAND [ARG...]\n");
        return 125;
    }
    const long limit = std::strtol(argv[1], nullptr, 10);
    const pid_t pid = ::fork();
    if (pid < 0) {
        die("fork");
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
            std::_Exit(126);
        }
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            std::_Exit(126);
        }
        ::execv(argv[3], argv + 3);
        std::_Exit(127);
    }
    int status = 0;
    // Stopped by the SIGTRAP at the end of its exec, before its first instruction.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            die("waitpid");
        }
    }
    if (!WIFSTOPPED(status)) {
        std::fprintf(stderr, "startup-steps: %s did not start (status 0x%x)\n", argv[3],
                     static_cast<unsigned>(status));
        return 125;
    }
    const std::string statusPath = "/proc/" + std::to_string(pid) + "/status";
    const int statusFd = ::open(statusPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (statusFd < 0) {
        die("open " + statusPath);
    }
    long steps = 0;
    bool blocked = false;
    bool ended = false;
    for (;;) {
        if ((blockedSignals(statusFd) & kStopSignals) == kStopSignals) {
            blocked = true;
            break;
        }
        if (steps == limit) {
            break;
        }
        if (::ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr) != 0) {
            die("ptrace(PTRACE_SINGLESTEP)");
        }
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                die("waitpid");
            }
        }
        if (!WIFSTOPPED(status)) {
            ended = true;
            break;
        }
        ++steps;
    }
    ::close(statusFd);
    if (blocked) {
        std::printf("blocked after %ld instructions\n", steps);
    } else if (ended) {
        std::printf("ended after %ld instructions, still unblocked\n", steps);
    } else {
        std::printf("still unblocked after %ld instructions\n", steps);
    }
    std::string outcome = "ended while stepped";
    if (!ended) {
        ::kill(pid, SIGTERM);
        if (::ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0) {
            die("ptrace(PTRACE_DETACH)");
        }
        outcome = waitEnd(pid, 30);
    }
    std::printf("SIGTERM then: %s\n", outcome.c_str());
    return blocked && outcome == "orderly" ? 0 : 1;
}
