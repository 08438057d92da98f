// The launcher under a hostile start: what the end-to-end harness cannot arrange by itself.
// The stress tests start this program in the launcher's place (it is their launcher path); it
// applies the OVRA_STRESS_* settings of its environment, removes them from it, and replaces
// itself with the real launcher, same pid, same process group, same arguments after argv[0]:
//
//   OVRA_STRESS_CHDIR=DIR         working directory (after the harness's own chdir)
//   OVRA_STRESS_FD=N              descriptor N open on /dev/null, not close-on-exec; opened
//                                 before OVRA_STRESS_NOFILE applies, so it may lie above it
//   OVRA_STRESS_NOFILE=N          RLIMIT_NOFILE, soft and hard
//   OVRA_STRESS_NPROC=N           RLIMIT_NPROC, soft and hard (only binds a user other than root)
//   OVRA_STRESS_UID=N             setgroups({}), setgid(N), setuid(N): an unprivileged user
//   OVRA_STRESS_STDERR=orphan     standard error a pipe whose reader has gone
//   OVRA_STRESS_STDERR=hold:MS:BYTES[:nonblock][:full]
//                                 standard error a pipe of BYTES capacity that nobody reads for
//                                 MS milliseconds; then a relay copies it to the original
//                                 standard error until its end. With nonblock, the pipe's write
//                                 end is O_NONBLOCK, as a parent may hand it over. With full,
//                                 the pipe is filled to the brim before the launcher starts
//                                 (whole lines of filler, which the relay drops unread)
//   OVRA_STRESS_STDERR=slow:BYTES:MS
//                                 standard error a pipe of BYTES capacity that a relay drains
//                                 BYTES at a time, pausing MS milliseconds after each read
//   OVRA_STRESS_AS=N              RLIMIT_AS in bytes, soft and hard
//   OVRA_STRESS_STALL=FIFO        in a private mount namespace, /dev/null is the FIFO: a child's
//                                 start, which opens /dev/null for its standard input, blocks
//                                 before its exec for as long as no writer holds FIFO open
//   OVRA_STRESS_MIRROR=DIR, OVRA_STRESS_MIRROR_AT=AT
//                                 in a private mount namespace, DIR is mounted over AT: copies
//                                 of the programs under AT that an unprivileged user could not
//                                 reach there, at the same paths
//   OVRA_STRESS_BIND=SRC:DST      in a private mount namespace, the file SRC is bound over DST:
//                                 a companion program replaced for this run alone
//   OVRA_STRESS_HIDE_PROC=1       in a private mount namespace, an empty tmpfs over /proc
//   OVRA_STRESS_REFUSE=close_range
//                                 close_range fails with EPERM, as under a container profile
//                                 that refuses it (a seccomp filter, installed last)
//
// Any failure before the exec ends this program with status 125 and a line on stderr.
#include <fcntl.h>
#include <grp.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/seccomp_filter.h"

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "stress-exec: %s: %s\n", what.c_str(), std::strerror(errno));
    std::_Exit(125);
}

std::optional<std::string> take(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) {
        return std::nullopt;
    }
    std::string s = v;
    ::unsetenv(name);
    return s;
}

long number(const std::string& name, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < 0) {
        errno = EINVAL;
        die(name + "=" + text);
    }
    return v;
}

void limit(int resource, long n, const char* what) {
    const rlimit lim{static_cast<rlim_t>(n), static_cast<rlim_t>(n)};
    if (::setrlimit(resource, &lim) != 0) {
        die(std::string("setrlimit ") + what);
    }
}

void sleepMs(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

// Copies `in` to `out` until the end of `in`, at most `chunk` bytes a read and pausing
// `pauseMs` after each; the first `skip` bytes read, and bytes the reader of `out` refuses, are
// dropped.
[[noreturn]] void relay(int in, int out, std::size_t chunk, long pauseMs, std::size_t skip) {
    char buf[65536];
    chunk = std::min(chunk, sizeof buf);
    for (;;) {
        if (pauseMs > 0) {
            sleepMs(pauseMs);
        }
        const ssize_t n = ::read(in, buf, chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::_Exit(0);
        }
        const auto skipped = static_cast<ssize_t>(std::min(skip, static_cast<std::size_t>(n)));
        skip -= static_cast<std::size_t>(skipped);
        for (ssize_t done = skipped; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                break;
            }
            done += w;
        }
    }
}

// Fields of "mode:A:B[:C]" after the mode, split at colons.
std::vector<std::string> fields(const std::string& how) {
    std::vector<std::string> out;
    for (std::size_t at = how.find(':'); at != std::string::npos;) {
        const std::size_t next = how.find(':', at + 1);
        out.push_back(how.substr(at + 1, next == std::string::npos ? next : next - at - 1));
        at = next;
    }
    return out;
}

// Starts a relay process (a grandchild, so that the launcher never sees it as its child) that
// drains `p[0]` into the original standard error after `holdMs`, dropping its first `skip`
// bytes.
void startRelay(const int (&p)[2], long holdMs, std::size_t chunk, long pauseMs,
                std::size_t skip = 0) {
    const pid_t middle = ::fork();
    if (middle < 0) {
        die("fork");
    }
    if (middle == 0) {
        if (::fork() == 0) {
            ::close(p[1]);
            sleepMs(holdMs);
            relay(p[0], STDERR_FILENO, chunk, pauseMs, skip);
        }
        std::_Exit(0);
    }
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Fills the pipe whose write end is `fd` until it takes no more, with lines of 64 bytes (a
// divisor of the page, so that the last one fits whole); returns how many bytes went in. The
// descriptor is left blocking.
std::size_t fill(int fd) {
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        die("O_NONBLOCK");
    }
    const std::string line = std::string(63, '#') + "\n";
    std::size_t filled = 0;
    for (;;) {
        const ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            break;
        }
        if (n <= 0) {
            die("fill the pipe");
        }
        filled += static_cast<std::size_t>(n);
    }
    if (::fcntl(fd, F_SETFL, 0) != 0) {
        die("clear O_NONBLOCK");
    }
    return filled;
}

// Standard error becomes the write end of a new pipe, drained by a relay as `how` says.
void redirectStderr(const std::string& how) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        die("pipe2");
    }
    const auto f = fields(how);
    const auto pipeSize = [&](const std::string& text) {
        const long bytes = number("pipe bytes", text);
        if (bytes > 0 && ::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(bytes)) < 0) {
            die("F_SETPIPE_SZ");
        }
    };
    if (how.starts_with("hold:") && !f.empty()) {
        pipeSize(f.size() > 1 ? f[1] : "0");
        const auto has = [&](const char* flag) {
            return std::find(f.begin(), f.end(), flag) != f.end();
        };
        const std::size_t filled = has("full") ? fill(p[1]) : 0;
        if (has("nonblock") && ::fcntl(p[1], F_SETFL, O_NONBLOCK) != 0) {
            die("O_NONBLOCK");
        }
        startRelay(p, number("hold ms", f[0]), 65536, 0, filled);
    } else if (how.starts_with("slow:") && f.size() == 2) {
        pipeSize(f[0]);
        startRelay(p, 0, static_cast<std::size_t>(number("slow bytes", f[0])),
                   number("slow ms", f[1]));
    } else if (how != "orphan") {
        errno = EINVAL;
        die("OVRA_STRESS_STDERR=" + how);
    }
    if (::dup2(p[1], STDERR_FILENO) < 0) {
        die("dup2");
    }
    ::close(p[0]);
    ::close(p[1]);
}

void enterPrivateMounts() {
    if (::unshare(CLONE_NEWNS) != 0) {
        die("unshare");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        die("make / private");
    }
}

// In a mount namespace of its own, mounts `from` over `to`.
void bindPrivately(const std::string& from, const std::string& to) {
    enterPrivateMounts();
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        die("bind " + from + " over " + to);
    }
}

// Descriptor `fd` on /dev/null, inheritable, under the hard limit whatever the soft one.
void openAt(long fd) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        die("getrlimit");
    }
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        die("raise RLIMIT_NOFILE");
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, static_cast<int>(fd)) < 0) {
        die("descriptor " + std::to_string(fd));
    }
    if (null != fd) {
        ::close(null);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto dir = take("OVRA_STRESS_CHDIR");
    const auto nofile = take("OVRA_STRESS_NOFILE");
    const auto nproc = take("OVRA_STRESS_NPROC");
    const auto uid = take("OVRA_STRESS_UID");
    const auto err = take("OVRA_STRESS_STDERR");
    const auto stall = take("OVRA_STRESS_STALL");
    const auto as = take("OVRA_STRESS_AS");
    const auto mirror = take("OVRA_STRESS_MIRROR");
    const auto mirrorAt = take("OVRA_STRESS_MIRROR_AT");
    const auto bind = take("OVRA_STRESS_BIND");
    const auto fd = take("OVRA_STRESS_FD");
    const auto hideProc = take("OVRA_STRESS_HIDE_PROC");
    const auto refuse = take("OVRA_STRESS_REFUSE");
    if (dir && ::chdir(dir->c_str()) != 0) {
        die("chdir " + *dir);
    }
    if (err) {
        redirectStderr(*err);
    }
    if (stall) {
        bindPrivately(*stall, "/dev/null");
    }
    if (mirror && mirrorAt) {
        bindPrivately(*mirror, *mirrorAt);
    }
    if (bind) {
        const std::size_t colon = bind->find(':');
        if (colon == std::string::npos) {
            errno = EINVAL;
            die("OVRA_STRESS_BIND=" + *bind);
        }
        bindPrivately(bind->substr(0, colon), bind->substr(colon + 1));
    }
    if (hideProc) {
        enterPrivateMounts();
        if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
            die("tmpfs over /proc");
        }
    }
    if (fd) {
        openAt(number("OVRA_STRESS_FD", *fd));
    }
    if (nofile) {
        limit(RLIMIT_NOFILE, number("OVRA_STRESS_NOFILE", *nofile), "RLIMIT_NOFILE");
    }
    if (as) {
        limit(RLIMIT_AS, number("OVRA_STRESS_AS", *as), "RLIMIT_AS");
    }
    if (nproc) {
        limit(RLIMIT_NPROC, number("OVRA_STRESS_NPROC", *nproc), "RLIMIT_NPROC");
    }
    if (uid) {
        const auto id = static_cast<uid_t>(number("OVRA_STRESS_UID", *uid));
        if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
            die("drop to uid " + *uid);
        }
    }
    if (refuse && *refuse != "close_range") {
        errno = EINVAL;
        die("OVRA_STRESS_REFUSE=" + *refuse);
    }
    if (refuse &&
        ovra::testing_support::filterOneCall(SYS_close_range, SECCOMP_RET_ERRNO | EPERM) < 0) {
        die("seccomp filter on close_range");
    }
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    args[0] = const_cast<char*>(OVRA_STRESS_LAUNCHER);
    ::execv(OVRA_STRESS_LAUNCHER, args.data());
    die("exec " OVRA_STRESS_LAUNCHER);
}
