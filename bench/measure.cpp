// One measured run of one contestant (the launcher, or the floor that spawns, that forks, or that
// clones) with N companions. It spawns the contestant in a fresh directory, with standard input
// from /dev/null and standard output and error on one file there (contestant.log), the same for
// every contestant: a regular file never blocks a writer, so no log line waits for a reader.
// It prints one JSON object with its figures:
//
//   start_ms   from just before the contestant is spawned until the last companion has
//              entered main (each companion reports its own monotonic entry time)
//   stop_ms    from SIGTERM until the contestant has exited and every companion is reaped
//              (this program is the child subreaper, so orphans come back to it)
//   exit_ms    from SIGTERM until the contestant itself has exited
//   rss_kb, pss_kb   /proc/PID/smaps_rollup with N companions running
//   ctxsw, cpu_ms    voluntary+involuntary switches and utime+stime of all its threads over
//                    the idle window
//   threads    its thread count with N running
//
// Usage: ovra-bench-measure <kind> <exe> <N> <run dir> <idle s> <settle s> [WRAPPER ARG...]
//        (kind: launcher, floor, fork-floor or clone-floor). With a WRAPPER the contestant runs
//        as `WRAPPER ARG... <exe> ...`, a program that execs it (ovra-bench-seccomp-wrap
//        pidfds enosys --: the launcher on a kernel without pidfds); its own exec counts in the
//        start, and the JSON names it as "wrap".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "clock.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string kind;
    bool launcher = false;
    std::string exe;
    int n = 0;
    fs::path dir;
    double idleSeconds = 10;
    double settleSeconds = 1;
    std::vector<std::string> wrapper;
};

struct Figures {
    double startMs = 0, stopMs = 0, exitMs = 0, cpuMs = 0;
    long rssKb = 0, pssKb = 0, ctxsw = 0, threads = 0;
    int exitStatus = -1;
};

// Owns one descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "measure: %s\n", what.c_str());
    std::exit(1);
}

Options parse(int argc, char** argv) {
    if (argc < 7) {
        fail(
            "usage: ovra-bench-measure launcher|floor|fork-floor|clone-floor <exe> <N> <dir> "
            "<idle s> <settle s> [WRAPPER ARG...]");
    }
    Options o;
    o.kind = argv[1];
    if (o.kind != "launcher" && o.kind != "floor" && o.kind != "fork-floor" &&
        o.kind != "clone-floor") {
        fail("unknown contestant " + o.kind);
    }
    o.launcher = o.kind == "launcher";
    o.exe = fs::absolute(argv[2]).string();
    o.n = std::atoi(argv[3]);
    o.dir = fs::absolute(argv[4]);
    o.idleSeconds = std::atof(argv[5]);
    o.settleSeconds = std::atof(argv[6]);
    o.wrapper.assign(argv + 7, argv + argc);
    return o;
}

/// The launcher's configuration: N/2 servers, then the clients, matching the floor's entries.
void writeConfig(const fs::path& path, int n) {
    std::ostringstream out;
    out << "{\"servers\": [";
    for (int i = 0; i < n / 2; ++i) {
        out << (i ? "," : "") << "{\"id\":" << i << "}";
    }
    out << "], \"clients\": [";
    for (int c = 0; c < n - n / 2; ++c) {
        out << (c ? "," : "") << "{\"listen\": {\"ip\": \"127.0.0.1\", \"port\": " << 20000 + c
            << (c % 2 ? ", \"proto\": \"udp\"" : "") << "}, \"connect\": {\"ip\": \"127.0.0.1\", "
            << "\"port\": 443}, \"config\": {\"id\":" << n / 2 + c << "}}";
    }
    out << "]}\n";
    std::ofstream(path) << out.str();
}

/// The FIFO the companions report on, opened read-write so that reads never see end of file.
int openReadyFifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) < 0) {
        fail("mkfifo: " + std::string(std::strerror(errno)));
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail("open fifo: " + std::string(std::strerror(errno)));
    }
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // room for every report at once
    return fd;
}

pid_t spawnContestant(const Options& o, const fs::path& fifo, long long& t0) {
    std::vector<std::string> env{"OVRA_BENCH_READY=" + fifo.string()};
    for (char** e = environ; *e; ++e) {
        env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = o.wrapper;
    args.push_back(o.exe);
    if (o.kind == "fork-floor") {
        args.emplace_back("--fork");
    } else if (o.kind == "clone-floor") {
        args.emplace_back("--clone");
    }
    args.push_back(o.launcher ? "fleet.json" : std::to_string(o.n));
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::string log = (o.dir / "contestant.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    t0 = monotonicNs();
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        fail("spawn " + std::string(argv[0]) + ": " + std::strerror(rc));
    }
    return pid;
}

/// Kills the contestant and every companion that reported, reaps them, and fails.
[[noreturn]] void abandon(pid_t pid, const std::set<pid_t>& companions, const std::string& why) {
    ::kill(pid, SIGKILL);
    for (pid_t c : companions) {
        ::kill(c, SIGKILL);
    }
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    fail(why);
}

/// Reads "<pid> <entry ns>" lines until `n` companions have reported; returns the latest
/// entry time. Gives up when the contestant exits first or nothing arrives for a minute.
long long awaitCompanions(int fifo, pid_t contestant, int contestantFd, int n,
                          std::set<pid_t>& pids) {
    long long latest = 0;
    std::string pending;
    while (static_cast<int>(pids.size()) < n) {
        pollfd fds[2] = {{fifo, POLLIN, 0}, {contestantFd, POLLIN, 0}};
        int rc = ::poll(fds, 2, 60000);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0 || (fds[1].revents & POLLIN)) {
            abandon(contestant, pids,
                    "contestant ended or stalled with " + std::to_string(pids.size()) + " of " +
                        std::to_string(n) + " companions running");
        }
        char buf[65536];
        ssize_t got = ::read(fifo, buf, sizeof buf);
        if (got <= 0) {
            continue;
        }
        pending.append(buf, static_cast<std::size_t>(got));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            long long pid = 0, ns = 0;
            std::sscanf(pending.c_str(), "%lld %lld", &pid, &ns);
            pids.insert(static_cast<pid_t>(pid));
            latest = std::max(latest, ns);
            pending.erase(0, nl + 1);
        }
    }
    return latest;
}

struct TaskTotals {
    long ctxsw = 0;
    long ticks = 0;
    long tasks = 0;
};

long statusField(const std::string& text, const std::string& key) {
    std::size_t at = text.find(key + ":");
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + key.size() + 1);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/// utime + stime of one task, from the fields after the command name in its stat line.
long taskTicks(const std::string& stat) {
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i >= 14) {
            ticks += std::atol(field.c_str());
        }
    }
    return ticks;
}

TaskTotals sampleTasks(pid_t pid) {
    TaskTotals t;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string status = slurp(task.path() / "status");
        t.ctxsw += statusField(status, "voluntary_ctxt_switches") +
                   statusField(status, "nonvoluntary_ctxt_switches");
        t.ticks += taskTicks(slurp(task.path() / "stat"));
        ++t.tasks;
    }
    return t;
}

void sleepSeconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));  // steady clock
}

void measureIdle(pid_t pid, double seconds, Figures& f) {
    TaskTotals before = sampleTasks(pid);
    sleepSeconds(seconds);
    TaskTotals after = sampleTasks(pid);
    f.ctxsw = after.ctxsw - before.ctxsw;
    f.cpuMs = static_cast<double>(after.ticks - before.ticks) * 1000.0 /
              static_cast<double>(::sysconf(_SC_CLK_TCK));
    f.threads = after.tasks;
}

void measureMemory(pid_t pid, Figures& f) {
    std::string rollup = slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
    f.rssKb = statusField(rollup, "\nRss");
    f.pssKb = statusField(rollup, "\nPss");
}

/// SIGTERM, then reap everything that comes back: the contestant and any orphaned companion.
void measureStop(pid_t pid, Figures& f) {
    long long t1 = monotonicNs();
    ::kill(pid, SIGTERM);
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(-1, &status, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;  // ECHILD: nothing left
        }
        if (got == pid) {
            f.exitMs = static_cast<double>(monotonicNs() - t1) / 1e6;
            f.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    f.stopMs = static_cast<double>(monotonicNs() - t1) / 1e6;
}

void print(const Options& o, const Figures& f) {
    std::string wrap;
    for (const std::string& w : o.wrapper) {
        wrap += (wrap.empty() ? "" : " ") + w;  // the wrapper's words carry no quote
    }
    std::printf(
        "{\"kind\": \"%s\", \"n\": %d, \"start_ms\": %.3f, \"stop_ms\": %.3f, \"exit_ms\": %.3f, "
        "\"rss_kb\": %ld, \"pss_kb\": %ld, \"ctxsw\": %ld, \"cpu_ms\": %.1f, \"threads\": %ld, "
        "\"exit_status\": %d%s%s%s}\n",
        o.kind.c_str(), o.n, f.startMs, f.stopMs, f.exitMs, f.rssKb, f.pssKb, f.ctxsw, f.cpuMs,
        f.threads, f.exitStatus, wrap.empty() ? "" : ", \"wrap\": \"", wrap.c_str(),
        wrap.empty() ? "" : "\"");
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::create_directories(o.dir);
    if (o.launcher) {
        writeConfig(o.dir / "fleet.json", o.n);
    }
    Fd fifo(openReadyFifo(o.dir / "ready.fifo"));
    long long t0 = 0;
    pid_t pid = spawnContestant(o, o.dir / "ready.fifo", t0);
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::set<pid_t> companions;
    Figures f;
    f.startMs =
        static_cast<double>(awaitCompanions(fifo.get(), pid, pidfd.get(), o.n, companions) - t0) /
        1e6;
    sleepSeconds(o.settleSeconds);
    measureIdle(pid, o.idleSeconds, f);
    measureMemory(pid, f);
    measureStop(pid, f);
    print(o, f);
    return f.exitStatus == 0 ? 0 : 1;
}
