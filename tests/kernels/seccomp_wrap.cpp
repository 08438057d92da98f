// seccomp-wrap: runs a command under a seccomp filter that acts on one system call, to emulate
// a kernel that lacks the call, a container profile that refuses it, or a service manager's
// filter that kills whoever makes it. The filter is installed in this process just before it
// execs the command, so it applies to the command and, inherited, to everything the command
// starts, and to nothing else.
//
//   seccomp-wrap CALL ACTION [--log FILE] -- COMMAND [ARG...]
//
// CALL is a system call's name (getppid, close_range, pidfd_open, ...), mapped to this
// architecture's number, or several joined by commas; "pidfds" stands for every pidfd call as a
// kernel before 5.2 lacks them (pidfd_open, pidfd_send_signal, waitid with P_PIDFD, clone with
// CLONE_PIDFD), "waitid_pidfd" and "clone_pidfd" for one of those two alone. ACTION is one of
//   enosys      the call fails with ENOSYS, as on a kernel without it;
//   eperm       the call fails with EPERM, as under a profile that refuses it;
//   kill        the process is killed with SIGSYS (SECCOMP_RET_KILL_PROCESS);
//   hold=MS:PATH  (execve only) an exec of PATH waits MS milliseconds before it goes on: an
//               exec that stalls. Every other exec goes on at once. A helper process, started
//               before the filter and so outside it, answers the filter's notifications and
//               writes one line per exec to FILE: "exec PID PATH", and "released PID PATH" when
//               a held exec is let go, in the order they happened.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/seccomp_filter.h"

namespace {

struct Call {
    const char* name;
    long number;
};

// The calls a scenario may name; the numbers are this architecture's.
constexpr Call kCalls[] = {
    {"execve", SYS_execve},
    {"getppid", SYS_getppid},
    {"prctl", SYS_prctl},
    {"clone", SYS_clone},
    {"clone3", SYS_clone3},
    {"close_range", SYS_close_range},
    {"waitid", SYS_waitid},
    {"pidfd_open", SYS_pidfd_open},
    {"pidfd_send_signal", SYS_pidfd_send_signal},
    {"epoll_create1", SYS_epoll_create1},
    {"timerfd_create", SYS_timerfd_create},
    {"signalfd4", SYS_signalfd4},
    {"eventfd2", SYS_eventfd2},
    {"getrandom", SYS_getrandom},
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "seccomp-wrap: %s\n", what.c_str());
    std::exit(125);
}

[[noreturn]] void dieErrno(const std::string& what) {
    die(what + ": " + std::strerror(errno));
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: seccomp-wrap CALL enosys|eperm|kill|hold=MS:PATH [--log FILE] -- "
                 "COMMAND [ARG...]\n");
    std::exit(125);
}

long callNumber(std::string_view name) {
    for (const Call& c : kCalls) {
        if (name == c.name) {
            return c.number;
        }
    }
    die("unknown system call: " + std::string(name));
}

/// The rules CALL names: one call, a group, or a comma-separated list of both.
std::vector<ovra::testing_support::CallRule> rulesOf(std::string_view list) {
    std::vector<ovra::testing_support::CallRule> rules;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        const auto pidfdCalls = ovra::testing_support::pidfdCalls();
        if (name == "pidfds") {
            rules.insert(rules.end(), pidfdCalls.begin(), pidfdCalls.end());
        } else if (name == "waitid_pidfd" || name == "clone_pidfd") {
            const long nr = name == "waitid_pidfd" ? SYS_waitid : SYS_clone;
            for (const auto& r : pidfdCalls) {
                if (r.nr == nr) {
                    rules.push_back(r);
                }
            }
        } else {
            rules.push_back({callNumber(name)});
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    if (rules.empty()) {
        usage();
    }
    return rules;
}

struct Options {
    std::vector<ovra::testing_support::CallRule> rules;
    long number = -1;
    std::uint32_t action = 0;
    bool hold = false;
    long holdMs = 0;
    std::string holdPath;
    std::string log;
    char** command = nullptr;
};

Options parse(int argc, char** argv) {
    if (argc < 5) {
        usage();
    }
    Options o;
    o.rules = rulesOf(argv[1]);
    o.number = o.rules.size() == 1 ? o.rules[0].nr : -1;
    const std::string_view action = argv[2];
    if (action == "enosys") {
        o.action = SECCOMP_RET_ERRNO | ENOSYS;
    } else if (action == "eperm") {
        o.action = SECCOMP_RET_ERRNO | EPERM;
    } else if (action == "kill") {
        o.action = SECCOMP_RET_KILL_PROCESS;
    } else if (action.starts_with("hold=")) {
        if (o.number != SYS_execve) {
            die("hold= works on execve only");
        }
        const std::string holdArg(action.substr(5));
        const std::size_t colon = holdArg.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == holdArg.size()) {
            usage();
        }
        o.hold = true;
        o.holdMs = std::strtol(holdArg.substr(0, colon).c_str(), nullptr, 10);
        o.holdPath = holdArg.substr(colon + 1);
        o.action = SECCOMP_RET_USER_NOTIF;
    } else {
        usage();
    }
    int i = 3;
    if (std::string_view(argv[i]) == "--log") {
        if (i + 1 >= argc) {
            usage();
        }
        o.log = argv[i + 1];
        i += 2;
    }
    if (i >= argc || std::string_view(argv[i]) != "--" || i + 1 >= argc) {
        usage();
    }
    if (o.hold && o.log.empty()) {
        die("hold= needs --log FILE");
    }
    o.command = argv + i + 1;
    return o;
}

/// One byte and room for one descriptor: the message that hands the filter's listener on.
struct FdMessage {
    char byte = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&byte, 1};
    msghdr msg{};

    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

long seccompCall(unsigned op, unsigned flags, void* args) {
    return ::syscall(SYS_seccomp, op, flags, args);
}

// Allows everything but the calls of `rules`, which get `action`.
int installFilter(const std::vector<ovra::testing_support::CallRule>& rules, std::uint32_t action,
                  unsigned flags) {
    const long r = ovra::testing_support::filterCalls(rules, action, flags);
    if (r < 0) {
        dieErrno("install the seccomp filter");
    }
    return static_cast<int>(r);
}

// --- hold: the helper that answers the notifications ---

long long nowMs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void logLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// The NUL-terminated string at `address` in process `pid`, read a page at a time so that a read
// never runs past the mapping the string ends in.
std::string readString(pid_t pid, std::uint64_t address) {
    const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
    const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string s;
    char buf[4096];
    while (s.size() < 4096) {
        const std::size_t chunk = 4096 - static_cast<std::size_t>(address % 4096);
        const ssize_t n = ::pread(fd, buf, chunk, static_cast<off_t>(address));
        if (n <= 0) {
            break;
        }
        const void* nul = std::memchr(buf, '\0', static_cast<std::size_t>(n));
        if (nul != nullptr) {
            s.append(buf, static_cast<const char*>(nul) - buf);
            break;
        }
        s.append(buf, static_cast<std::size_t>(n));
        address += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return s;
}

struct Held {
    std::uint64_t id;
    pid_t pid;
    std::string path;
    long long until;
};

void letGo(int listener, std::uint64_t id, std::size_t respSize) {
    std::vector<unsigned char> buf(respSize, 0);
    auto* resp = reinterpret_cast<seccomp_notif_resp*>(buf.data());
    resp->id = id;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    // A process that has died meanwhile makes this fail with ENOENT: nothing to answer then.
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
}

// Answers until every process under the filter has ended (the listener then polls POLLHUP).
[[noreturn]] void serve(int listener, const Options& o, int logFd) {
    seccomp_notif_sizes sizes{};
    if (seccompCall(SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        dieErrno("seccomp(SECCOMP_GET_NOTIF_SIZES)");
    }
    std::vector<unsigned char> reqBuf(
        std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    const std::size_t respSize =
        std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
    std::vector<Held> held;
    for (;;) {
        int timeout = -1;
        const long long now = nowMs();
        for (std::size_t i = 0; i < held.size();) {
            if (held[i].until <= now) {
                // Logged first: whatever the released exec leads to comes after it in the log.
                logLine(logFd, "released " + std::to_string(held[i].pid) + " " + held[i].path);
                letGo(listener, held[i].id, respSize);
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                const long long left = held[i].until - now;
                if (timeout < 0 || left < timeout) {
                    timeout = static_cast<int>(left);
                }
                ++i;
            }
        }
        pollfd p{listener, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            dieErrno("poll");
        }
        if (r == 0) {
            continue;
        }
        if ((p.revents & POLLIN) == 0) {
            if (held.empty()) {
                std::_Exit(0);
            }
            // Held processes have all gone too; their answers will fail harmlessly.
            continue;
        }
        std::fill(reqBuf.begin(), reqBuf.end(), 0);
        auto* req = reinterpret_cast<seccomp_notif*>(reqBuf.data());
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
            if (errno == EINTR || errno == ENOENT) {
                continue;
            }
            dieErrno("ioctl(SECCOMP_IOCTL_NOTIF_RECV)");
        }
        const pid_t pid = static_cast<pid_t>(req->pid);
        const std::string path = readString(pid, req->data.args[0]);
        std::uint64_t id = req->id;
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) {
            continue;  // the process died meanwhile: the path read is not its
        }
        logLine(logFd, "exec " + std::to_string(pid) + " " + path);
        if (path == o.holdPath) {
            held.push_back({req->id, pid, path, nowMs() + o.holdMs});
        } else {
            letGo(listener, req->id, respSize);
        }
    }
}

// Starts the helper outside the filter, as a grandchild that is nobody's child once its parent
// has gone (so the command never sees it among its children), and returns the socket the
// listener is sent on.
int startHelper(const Options& o) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        dieErrno("socketpair");
    }
    const int logFd =
        ::open(o.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) {
        dieErrno("open " + o.log);
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
        dieErrno("fork");
    }
    if (middle == 0) {
        if (::fork() != 0) {
            std::_Exit(0);
        }
        ::close(sv[0]);
        (void)::chdir("/");
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
        }
        FdMessage m;
        msghdr& msg = m.msg;
        if (::recvmsg(sv[1], &msg, 0) != 1) {
            std::_Exit(0);  // the wrapper failed before its filter was in place
        }
        const cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (c == nullptr || c->cmsg_type != SCM_RIGHTS) {
            die("no listener received");
        }
        int listener = -1;
        std::memcpy(&listener, CMSG_DATA(c), sizeof listener);
        ::close(sv[1]);
        serve(listener, o, logFd);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(sv[1]);
    ::close(logFd);
    return sv[0];
}

void sendListener(int sock, int listener) {
    FdMessage m;
    msghdr& msg = m.msg;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &listener, sizeof listener);
    if (::sendmsg(sock, &msg, 0) != 1) {
        dieErrno("sendmsg");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    if (o.hold) {
        const int sock = startHelper(o);
        const int listener = installFilter(o.rules, o.action, SECCOMP_FILTER_FLAG_NEW_LISTENER);
        sendListener(sock, listener);
        ::close(listener);
        ::close(sock);
    } else {
        installFilter(o.rules, o.action, 0);
    }
    ::execvp(o.command[0], o.command);
    dieErrno(std::string("exec ") + o.command[0]);
}
