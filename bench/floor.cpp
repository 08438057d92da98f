// The floor: the least a launcher of N companions must do, done the fastest honest way. It
// writes N instance files under tmp with names from getrandom, starts the N companions
// (standard input from /dev/null, an empty signal mask), waits for SIGTERM or SIGINT, then
// kills and reaps them all and exits.
//
// It logs what the launcher logs, in the launcher's format ("YYYY/MM/DD HH:MM:SS message",
// local time), to standard error with one write(2) a line, so that the launcher's log costs it
// nothing the floor does not pay too: "server[i] config -> tmp/<guid>.json" (or client[i]) per
// instance file, "started server[i] (pid N)" per start, and at the stop "shutting down...",
// "stopping server[i] (pid N)" per child and "all processes stopped" once all are reaped. (The
// launcher batches its lines, several to a write; the floor writes each on its own.)
//
// It starts them one of three ways:
//   - posix_spawn, one after another (the default). glibc's posix_spawn is a vfork-style clone,
//     so each call returns only once its child has executed its program: the execs run one at
//     a time.
//   - fork and go on (--fork). The child sets itself up and execs on its own while the parent
//     forks the next one, so the execs run side by side on every core. Each fork copies the
//     parent's page tables, which for a process this small costs little.
//   - clone and go on (--clone), the launcher's way without its extras: clone(CLONE_VM) without
//     CLONE_VFORK, so the child runs in the parent's memory, on one of a few stacks of the
//     floor's own, while the parent clones the next. Without CLONE_FILES the child gets a copy
//     of the descriptor table, holding the write end of a close-on-exec pipe of its own; the
//     parent closes its write end right after the clone, so the pipe's end of file comes when
//     the child's exec (or its end) closes the child's copy, and then its stack and command
//     line are free for another start. A clone waits only when every stack is in flight. The
//     child makes raw system calls only (it shares the parent's memory and thread-local
//     storage, errno included): dup3, rt_sigprocmask, execve, and on a failure a write of its
//     errno to the pipe, which ends the floor.
//
// Usage: ovra-bench-floor [--fork|--clone] <N>   (the first N/2 are servers, the rest clients)
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "process/raw_syscall.h"

extern char** environ;

namespace {

using ovra::sys;  // the launcher's own raw calls, for the clone floor's child

[[noreturn]] void die(const char* what, int err) {
    std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(err));
    std::exit(1);
}

/// One line on standard error, stamped as the launcher stamps its lines, in one write(2).
void logLine(const std::string& message) {
    static std::time_t stampedAt = -1;
    static char stamp[64];
    const std::time_t now = std::time(nullptr);
    if (now != stampedAt) {
        std::tm tm{};
        localtime_r(&now, &tm);
        std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        stampedAt = now;
    }
    const std::string line = stamp + message + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w < 0 && errno != EINTR) {
            return;  // as the launcher, a log that cannot be written does not stop the run
        }
        if (w > 0) {
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }
}

/// "server[i]" for the first `servers` entries, "client[j]" for the rest, as the launcher.
std::string entryName(int i, int servers) {
    return i < servers ? "server[" + std::to_string(i) + "]"
                       : "client[" + std::to_string(i - servers) + "]";
}

std::string newName() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0 && errno != EINTR) {
            die("getrandom", errno);
        }
        got += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    char out[40];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

/// Writes the instance file of entry `i` (the same bytes the benchmark's configuration gives
/// the launcher), logs it and returns its relative path.
std::string writeInstanceFile(int i, int servers) {
    std::string path = "tmp/" + newName() + ".json";
    std::string data = "{\"id\":" + std::to_string(i) + "}";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        die("open instance file", errno);
    }
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno != EINTR) {
            die("write instance file", errno);
        }
        if (w > 0) {
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }
    ::close(fd);
    logLine(entryName(i, servers) + " config -> " + path);
    return path;
}

std::vector<std::string> commandLine(int i, int servers, const std::string& path) {
    if (i < servers) {
        return {OVRA_COMPANION_DIR "/ovra-server", "-c", path};
    }
    int c = i - servers;
    std::vector<std::string> line{
        OVRA_COMPANION_DIR "/ovra-client", "-s", "127.0.0.1", "-p", "443", "-l",
        std::to_string(20000 + c),         "-i", "127.0.0.1"};
    if (c % 2 == 1) {
        line.emplace_back("-u");
    }
    line.emplace_back("-c");
    line.push_back(path);
    return line;
}

std::vector<char*> argVector(const std::vector<std::string>& line) {
    std::vector<char*> argv;
    for (const std::string& a : line) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

void logStarted(int i, int servers, pid_t pid) {
    logLine("started " + entryName(i, servers) + " (pid " + std::to_string(pid) + ")");
}

pid_t spawn(const std::vector<std::string>& line, const posix_spawn_file_actions_t* actions,
            const posix_spawnattr_t* attr) {
    std::vector<char*> argv = argVector(line);
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, argv[0], actions, attr, argv.data(), environ)) {
        die("posix_spawn", rc);
    }
    return pid;
}

/// Forks a child that sets itself up as posix_spawn would and execs `argv`; returns at once,
/// without waiting for the exec. The child uses only async-signal-safe calls.
pid_t forkAndGoOn(char* const* argv, int devNull) {
    pid_t pid = ::fork();
    if (pid < 0) {
        die("fork", errno);
    }
    if (pid == 0) {
        sigset_t empty;
        sigemptyset(&empty);
        if (::dup2(devNull, STDIN_FILENO) < 0 || ::sigprocmask(SIG_SETMASK, &empty, nullptr) < 0) {
            ::_exit(127);
        }
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
    return pid;
}

// ----- the clone floor

constexpr int kCloneStacks = 8;
constexpr std::size_t kCloneStackSize = std::size_t{16} * 1024;

/// One start in flight: what its child reads between the clone and the exec, and its stack.
/// The parent leaves it alone from the clone until the report pipe's end of file.
struct CloneStart {
    std::vector<std::string> line;
    std::vector<char*> argv;
    char* const* envp = nullptr;
    int devNull = -1;
    int writeEnd = -1;  // the child's copy of it; the parent's is closed after the clone
    int readEnd = -1;   // the parent's, while the start is in flight
    alignas(16) unsigned char stack[kCloneStackSize];
};

__attribute__((no_sanitize("address", "thread", "undefined"))) int cloneChild(void* arg) {
    const auto* s = static_cast<const CloneStart*>(arg);
    long r = sys(SYS_dup3, s->devNull, STDIN_FILENO, 0);
    if (r >= 0) {
        const std::uint64_t empty = 0;
        r = sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0, 8);
    }
    if (r >= 0) {
        r = sys(SYS_execve, reinterpret_cast<long>(s->argv[0]),
                reinterpret_cast<long>(s->argv.data()), reinterpret_cast<long>(s->envp));
    }
    const int err = static_cast<int>(-r);
    (void)sys(SYS_write, s->writeEnd, reinterpret_cast<long>(&err), sizeof err);
    return 127;
}

/// Waits until at least one start in flight has reached its end of file, and frees its stack.
void awaitExecs(std::vector<CloneStart*>& inFlight, std::vector<CloneStart*>& free) {
    pollfd fds[kCloneStacks];
    for (std::size_t k = 0; k < inFlight.size(); ++k) {
        fds[k] = {inFlight[k]->readEnd, POLLIN, 0};
    }
    while (::poll(fds, static_cast<nfds_t>(inFlight.size()), -1) < 0) {
        if (errno != EINTR) {
            die("poll", errno);
        }
    }
    std::vector<CloneStart*> still;
    for (std::size_t k = 0; k < inFlight.size(); ++k) {
        CloneStart* s = inFlight[k];
        if (fds[k].revents == 0) {
            still.push_back(s);
            continue;
        }
        int err = 0;
        ssize_t got;
        while ((got = ::read(s->readEnd, &err, sizeof err)) < 0 && errno == EINTR) {
        }
        if (got != 0) {
            die("exec", got == sizeof err ? err : EIO);
        }
        ::close(s->readEnd);
        s->readEnd = -1;
        free.push_back(s);
    }
    inFlight.swap(still);
}

/// Clones a child per entry, at most kCloneStacks in flight, each handed the next free stack.
/// The stacks stay allocated for as long as the floor runs.
std::vector<pid_t> cloneAll(const std::vector<std::string>& paths, int servers, int devNull,
                            std::unique_ptr<CloneStart[]>& starts) {
    starts.reset(new CloneStart[kCloneStacks]);
    std::vector<CloneStart*> free, inFlight;
    for (int k = kCloneStacks - 1; k >= 0; --k) {
        free.push_back(&starts[k]);
    }
    std::vector<pid_t> pids;
    pids.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (free.empty()) {
            awaitExecs(inFlight, free);
        }
        CloneStart* s = free.back();
        free.pop_back();
        s->line = commandLine(static_cast<int>(i), servers, paths[i]);
        s->argv = argVector(s->line);
        s->envp = environ;
        s->devNull = devNull;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            die("pipe2", errno);
        }
        s->readEnd = ends[0];
        s->writeEnd = ends[1];
        pid_t pid = ::clone(cloneChild, s->stack + sizeof s->stack, CLONE_VM | SIGCHLD, s);
        const int cloneError = errno;
        ::close(ends[1]);  // the child has its own copy; the next clone must not copy this one
        if (pid < 0) {
            die("clone", cloneError);
        }
        inFlight.push_back(s);
        pids.push_back(pid);
        logStarted(static_cast<int>(i), servers, pid);
    }
    return pids;
}

// ----- the stop

void killAndReap(const std::vector<pid_t>& pids, int servers) {
    logLine("shutting down...");
    for (std::size_t i = 0; i < pids.size(); ++i) {
        logLine("stopping " + entryName(static_cast<int>(i), servers) + " (pid " +
                std::to_string(pids[i]) + ")");
        ::kill(pids[i], SIGKILL);
    }
    for (pid_t pid : pids) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    logLine("all processes stopped");
}

int waitAndStop(const sigset_t& stop, const std::vector<pid_t>& pids, int servers) {
    int sig = 0;
    while (::sigwait(&stop, &sig) != 0) {
    }
    killAndReap(pids, servers);
    return 0;
}

int openDevNull() {
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0) {
        die("open /dev/null", errno);
    }
    return devNull;
}

}  // namespace

int main(int argc, char** argv) {
    const bool forking = argc > 2 && std::strcmp(argv[1], "--fork") == 0;
    const bool cloning = argc > 2 && std::strcmp(argv[1], "--clone") == 0;
    const int n = argc > 1 ? std::atoi(argv[forking || cloning ? 2 : 1]) : 0;
    const int servers = n / 2;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    if (::mkdir("tmp", 0755) < 0 && errno != EEXIST) {
        die("mkdir tmp", errno);
    }
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        paths.push_back(writeInstanceFile(i, servers));
    }

    if (cloning) {
        std::unique_ptr<CloneStart[]> starts;  // the children's stacks, until all are reaped
        const int devNull = openDevNull();
        std::vector<pid_t> pids = cloneAll(paths, servers, devNull, starts);
        return waitAndStop(stop, pids, servers);
    }

    std::vector<pid_t> pids;
    pids.reserve(static_cast<std::size_t>(n));
    if (forking) {
        const int devNull = openDevNull();
        for (int i = 0; i < n; ++i) {
            // Built by the parent, so the child has nothing to allocate before its exec.
            std::vector<std::string> line = commandLine(i, servers, paths[i]);
            pids.push_back(forkAndGoOn(argVector(line).data(), devNull));
            logStarted(i, servers, pids.back());
        }
        ::close(devNull);
        return waitAndStop(stop, pids, servers);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    for (int i = 0; i < n; ++i) {
        pids.push_back(spawn(commandLine(i, servers, paths[i]), &actions, &attr));
        logStarted(i, servers, pids.back());
    }
    return waitAndStop(stop, pids, servers);
}
