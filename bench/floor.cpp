// The floor: the least a launcher of N companions must do, done the fastest honest way. It
// writes N instance files under tmp with names from getrandom, starts the N companions
// (standard input from /dev/null, an empty signal mask), waits for SIGTERM or SIGINT, then
// kills and reaps them all and exits.
//
// It starts them one of two ways:
//   - posix_spawn, one after another (the default). glibc's posix_spawn is a vfork-style clone,
//     so each call returns only once its child has executed its program: the execs run one at
//     a time.
//   - fork and go on (--fork). The child sets itself up and execs on its own while the parent
//     forks the next one, so the execs run side by side on every core. Each fork copies the
//     parent's page tables, which for a process this small costs little.
//
// Usage: ovra-bench-floor [--fork] <N>   (the first N/2 are servers, the rest clients)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void die(const char* what, int err) {
    std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(err));
    std::exit(1);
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
/// the launcher) and returns its relative path.
std::string writeInstanceFile(int i) {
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

void killAndReap(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
    }
    for (pid_t pid : pids) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

int waitAndStop(const sigset_t& stop, const std::vector<pid_t>& pids) {
    int sig = 0;
    while (::sigwait(&stop, &sig) != 0) {
    }
    killAndReap(pids);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool forking = argc > 2 && std::strcmp(argv[1], "--fork") == 0;
    const int n = argc > 1 ? std::atoi(argv[forking ? 2 : 1]) : 0;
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
        paths.push_back(writeInstanceFile(i));
    }

    std::vector<pid_t> pids;
    pids.reserve(static_cast<std::size_t>(n));
    if (forking) {
        int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull < 0) {
            die("open /dev/null", errno);
        }
        for (int i = 0; i < n; ++i) {
            // Built by the parent, so the child has nothing to allocate before its exec.
            std::vector<std::string> line = commandLine(i, n / 2, paths[i]);
            pids.push_back(forkAndGoOn(argVector(line).data(), devNull));
        }
        ::close(devNull);
        return waitAndStop(stop, pids);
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
        pids.push_back(spawn(commandLine(i, n / 2, paths[i]), &actions, &attr));
    }
    return waitAndStop(stop, pids);
}
