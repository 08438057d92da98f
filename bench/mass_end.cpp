// ovra-bench-mass-end: what many children ending at once cost a parent that finds its ended
// children without pidfds, as the launcher does on its pid path: on each SIGCHLD a sweep of
// `waitid(P_ALL, WEXITED|WNOHANG)` calls, each reaping one ended child, until one finds none.
// The kernel's wait walks the parent's children in creation order (do_wait, kernel/exit.c), so
// an end among the last-created children costs a walk past every live one before it, and the
// last call of every sweep a walk of all of them.
//
//   ovra-bench-mass-end [N [K [ORDER [RUNS]]]]   (defaults: 15000, 2000, last, 5)
//
// It forks N children (sharing its descriptor table) that pause until a signal ends them, then per
// run SIGKILLs K of them, the last-created (ORDER last) or the first-created (ORDER first), in
// three ways:
//
//   sweep  all K killed and left to become zombies (checked in /proc), then one timed sweep
//          reaps them: its total until the K-th reap, per end, and the cost of its last call,
//          which finds none (a walk of all N - K live children, which every SIGCHLD costs at
//          least once);
//   live   the K killed while a SIGCHLD signalfd is polled, a sweep on each of its events:
//          from the first kill until the K-th reap, as a loop would see it;
//   pidfd  for comparison, as the pidfd path does: all K zombies, each reaped by
//          `waitid(P_PIDFD)` on a pidfd opened after its fork (pidfd_open, Linux 5.3;
//          skipped where that fails).
//
// After each run K new children are forked, so that N are live again; new children join the
// end of the children list, where ORDER last finds them next. Prints one JSON line per run and
// mode, then the medians.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

#include "clock.h"

namespace {

struct Child {
    pid_t pid = -1;
    int pidfd = -1;
};

struct Options {
    int n = 15000;
    int k = 2000;
    bool last = true;
    int runs = 5;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "mass-end: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

Options parse(int argc, char** argv) {
    Options o;
    if (argc > 1)
        o.n = std::atoi(argv[1]);
    if (argc > 2)
        o.k = std::atoi(argv[2]);
    if (argc > 3)
        o.last = std::strcmp(argv[3], "first") != 0;
    if (argc > 4)
        o.runs = std::atoi(argv[4]);
    if (o.n < 1 || o.k < 1 || o.k > o.n || o.runs < 1) {
        errno = EINVAL;
        fail("usage: ovra-bench-mass-end [N [K [last|first [RUNS]]]]");
    }
    return o;
}

/// Room for a pidfd per child: the hard limit raised to N + 256 where this process may (as
/// root), the soft limit to the hard one.
void raiseDescriptorLimit(int n) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) {
        return;
    }
    const rlim_t want = static_cast<rlim_t>(n) + 256;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < want) {
        rlimit raised{want, want};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            return;
        }
    }
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

/// A fork that shares the descriptor table (CLONE_FILES): no child copies the parent's pidfds,
/// which would cost each child a table of up to N descriptors.
Child forkPauser(bool withPidfd) {
    long pid = ::syscall(SYS_clone, CLONE_FILES | SIGCHLD, 0, 0, 0, 0);
    if (pid < 0) {
        fail("clone");
    }
    if (pid == 0) {
        for (;;) {
            ::pause();
        }
    }
    Child c{static_cast<pid_t>(pid), -1};
    if (withPidfd) {
        c.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    return c;
}

/// Reaps one ended child; 0 when none has ended.
pid_t reapAny() {
    siginfo_t si{};
    while (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG) < 0) {
        if (errno != EINTR) {
            return errno == ECHILD ? 0 : (fail("waitid(P_ALL)"), 0);
        }
    }
    return si.si_pid;
}

void reapPidfd(int pidfd) {
    siginfo_t si{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si,
                    WEXITED | WNOHANG) < 0) {
        if (errno != EINTR) {
            fail("waitid(P_PIDFD)");
        }
    }
}

/// One sweep: reap until no ended child is left. Returns the reaps.
int sweep() {
    int reaped = 0;
    while (reapAny() > 0) {
        ++reaped;
    }
    return reaped;
}

bool isZombie(pid_t pid) {
    char path[64], buf[512];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) {
        return false;
    }
    buf[got] = '\0';
    const char* close = std::strrchr(buf, ')');
    return close != nullptr && close[1] == ' ' && close[2] == 'Z';
}

void awaitZombies(const std::vector<Child>& victims) {
    const long long limit = monotonicNs() + 10'000'000'000LL;
    for (const Child& c : victims) {
        while (!isZombie(c.pid)) {
            if (monotonicNs() > limit) {
                fail("child " + std::to_string(c.pid) + " is no zombie 10 s after its SIGKILL");
            }
            ::usleep(1000);
        }
    }
}

/// Takes K children off the front or the back of the creation-ordered list.
std::vector<Child> takeVictims(std::deque<Child>& live, const Options& o) {
    std::vector<Child> v;
    for (int i = 0; i < o.k; ++i) {
        if (o.last) {
            v.push_back(live.back());
            live.pop_back();
        } else {
            v.push_back(live.front());
            live.pop_front();
        }
    }
    if (o.last) {
        std::reverse(v.begin(), v.end());  // killed and reaped in creation order either way
    }
    return v;
}

long long killAll(const std::vector<Child>& victims) {
    long long t0 = monotonicNs();
    for (const Child& c : victims) {
        ::kill(c.pid, SIGKILL);
    }
    return t0;
}

double micros(long long ns) {
    return static_cast<double>(ns) / 1e3;
}

struct Run {
    double totalMs = 0, perEndUs = 0, emptyUs = 0, killMs = 0;
    int wakes = 0;
};

Run runSweep(const std::vector<Child>& victims) {
    Run r;
    long long t0 = killAll(victims);
    r.killMs = micros(monotonicNs() - t0) / 1e3;
    awaitZombies(victims);
    const long long s0 = monotonicNs();
    long long s1 = 0;  // the start of the call that finds none
    int reaped = 0;
    for (;; ++reaped) {
        s1 = monotonicNs();
        if (reapAny() == 0) {
            break;
        }
    }
    const long long s2 = monotonicNs();
    if (reaped != static_cast<int>(victims.size())) {
        errno = 0;
        fail("sweep reaped " + std::to_string(reaped));
    }
    r.totalMs = micros(s1 - s0) / 1e3;
    r.perEndUs = micros(s1 - s0) / static_cast<double>(reaped);
    r.emptyUs = micros(s2 - s1);
    return r;
}

Run runLive(const std::vector<Child>& victims, int sigchld) {
    Run r;
    long long t0 = killAll(victims);
    r.killMs = micros(monotonicNs() - t0) / 1e3;
    int reaped = 0;
    long long last = t0;
    while (reaped < static_cast<int>(victims.size())) {
        pollfd p{sigchld, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            errno = ETIMEDOUT;
            fail("live: " + std::to_string(reaped) + " reaped");
        }
        signalfd_siginfo info[64];
        (void)::read(sigchld, info, sizeof info);
        ++r.wakes;
        reaped += sweep();
        last = monotonicNs();
    }
    r.totalMs = micros(last - t0) / 1e3;
    r.perEndUs = micros(last - t0) / static_cast<double>(reaped);
    return r;
}

Run runPidfd(const std::vector<Child>& victims) {
    Run r;
    long long t0 = killAll(victims);
    r.killMs = micros(monotonicNs() - t0) / 1e3;
    awaitZombies(victims);
    long long s0 = monotonicNs();
    for (const Child& c : victims) {
        reapPidfd(c.pidfd);
    }
    long long s1 = monotonicNs();
    r.totalMs = micros(s1 - s0) / 1e3;
    r.perEndUs = micros(s1 - s0) / static_cast<double>(victims.size());
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    raiseDescriptorLimit(o.n);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);
    int sigchld = ::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sigchld < 0) {
        fail("signalfd");
    }
    // A pidfd per child only where every one fits: the pidfd mode is skipped otherwise.
    int probe = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    const bool pidfds = probe >= 0 && nofile.rlim_cur > static_cast<rlim_t>(o.n) + 64;
    if (probe >= 0) {
        ::close(probe);
    }
    long long f0 = monotonicNs();
    std::deque<Child> live;
    for (int i = 0; i < o.n; ++i) {
        live.push_back(forkPauser(pidfds));
    }
    std::fprintf(stderr, "mass-end: %d children forked in %.0f ms; pidfd mode %s\n", o.n,
                 micros(monotonicNs() - f0) / 1e3, pidfds ? "on" : "off");
    std::vector<std::string> modes{"sweep", "live"};
    if (pidfds) {
        modes.emplace_back("pidfd");
    }
    std::vector<std::vector<double>> totals(modes.size()), perEnd(modes.size()),
        empty(modes.size());
    for (int run = 0; run < o.runs; ++run) {
        for (std::size_t m = 0; m < modes.size(); ++m) {
            std::vector<Child> victims = takeVictims(live, o);
            Run r = modes[m] == "sweep"  ? runSweep(victims)
                    : modes[m] == "live" ? runLive(victims, sigchld)
                                         : runPidfd(victims);
            std::printf(
                "{\"mode\": \"%s\", \"n\": %d, \"k\": %d, \"order\": \"%s\", \"total_ms\": %.3f, "
                "\"per_end_us\": %.3f, \"empty_us\": %.3f, \"kill_ms\": %.3f, "
                "\"wakes\": %d}\n",
                modes[m].c_str(), o.n, o.k, o.last ? "last" : "first", r.totalMs, r.perEndUs,
                r.emptyUs, r.killMs, r.wakes);
            std::fflush(stdout);
            for (const Child& c : victims) {
                if (c.pidfd >= 0) {
                    ::close(c.pidfd);
                }
            }
            totals[m].push_back(r.totalMs);
            perEnd[m].push_back(r.perEndUs);
            empty[m].push_back(r.emptyUs);
            for (int i = 0; i < o.k; ++i) {
                live.push_back(forkPauser(pidfds));
            }
        }
    }
    for (std::size_t m = 0; m < modes.size(); ++m) {
        std::printf("MEDIAN %s N=%d K=%d %s: total %.1f ms, %.2f us per end", modes[m].c_str(), o.n,
                    o.k, o.last ? "last" : "first", median(totals[m]), median(perEnd[m]));
        if (modes[m] == "sweep") {
            std::printf(", empty call %.1f us", median(empty[m]));
        }
        std::printf("\n");
    }
    for (const Child& c : live) {
        ::kill(c.pid, SIGKILL);
    }
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    return 0;
}
