// The floor: the least a launcher of N companions must do, done the fastest honest way. It
// writes N instance files under tmp with names from getrandom, spawns the N companions one
// after another with posix_spawn (standard input from /dev/null, an empty signal mask), waits
// for SIGTERM or SIGINT, then kills and reaps them all and exits.
//
// Usage: ovra-bench-floor <N>   (the first N/2 are servers, the rest clients)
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

pid_t spawn(const std::vector<std::string>& line, const posix_spawn_file_actions_t* actions,
            const posix_spawnattr_t* attr) {
    std::vector<char*> argv;
    for (const std::string& a : line) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, argv[0], actions, attr, argv.data(), environ)) {
        die("posix_spawn", rc);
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

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 0;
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<pid_t> pids;
    pids.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        pids.push_back(spawn(commandLine(i, n / 2, paths[i]), &actions, &attr));
    }

    int sig = 0;
    while (::sigwait(&stop, &sig) != 0) {
    }
    killAndReap(pids);
    return 0;
}
