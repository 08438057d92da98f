// Children are spawned with posix_spawn (a vfork-style clone: no copy of the launcher's memory)
// and then held by a pidfd. A pidfd names one process for good: once that process has been
// reaped, a signal sent through it fails with ESRCH instead of reaching whoever reused the pid.
// The launcher never reaps with waitpid(-1), so between the spawn and pidfd_open the pid still
// belongs to our unreaped child.
#include "process/process_handle.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>

// glibc 2.36's <sys/pidfd.h> lacks C linkage markers for C++.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace ovra {
namespace {

// glibc's idtype_t does not name P_PIDFD yet; the kernel's value is 3.
constexpr auto kPidfdIdType = static_cast<idtype_t>(3);

// Signals whose disposition the launcher takes over, and which every child gets back at their
// default action: SIGINT and SIGTERM (the launcher may have inherited them ignored), SIGPIPE
// (ignored so that a closed standard error cannot kill the launcher) and SIGCHLD (an inherited
// SIG_IGN would make the kernel reap children behind the launcher's back).
sigset_t signalsTakenOver() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) {
        sigaddset(&set, sig);
    }
    return set;
}

// glibc reserves signals 32 and 33 for itself and its posix_spawn sets them to SIG_IGN in the
// child unless they are in the default set, an ignore that would survive the exec. sigaddset
// refuses them, so they are added to the set's first word directly (bit n-1 is signal n).
void addLibcInternalSignals(sigset_t& set) {
    static_assert(sizeof(set.__val[0]) * 8 >= 64, "signals 32 and 33 share the first word");
    set.__val[0] |= (1UL << (32 - 1)) | (1UL << (33 - 1));
}

// Owns posix_spawn's attribute and file-action objects for one spawn.
class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawnattr_init(&attr_);
        posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    /// Standard input from /dev/null, 1 and 2 shared, nothing else open; an empty signal mask.
    int prepare() {
        sigset_t empty;
        sigemptyset(&empty);
        sigset_t defaults = signalsTakenOver();
        addLibcInternalSignals(defaults);
        if (int rc =
                posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
            return rc;
        if (int rc = posix_spawnattr_setsigmask(&attr_, &empty))
            return rc;
        if (int rc = posix_spawnattr_setsigdefault(&attr_, &defaults))
            return rc;
        // Close first: the open of /dev/null then cannot fail for want of a free descriptor.
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1))
            return rc;
        return posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }

    const posix_spawnattr_t* attr() const { return &attr_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

  private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

Status checkArguments(const std::vector<std::string>& cmdLine) {
    if (cmdLine.empty()) {
        return Error("empty command line");
    }
    for (std::size_t i = 0; i < cmdLine.size(); ++i) {
        if (cmdLine[i].find('\0') != std::string::npos) {
            return Error("argument " + std::to_string(i) + " contains a NUL byte");
        }
    }
    return std::nullopt;
}

Result<pid_t> spawnChild(const std::vector<std::string>& cmdLine) {
    std::vector<char*> argv;
    argv.reserve(cmdLine.size() + 1);
    for (const std::string& arg : cmdLine) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    SpawnSetup setup;
    if (int rc = setup.prepare()) {
        return Error::fromErrno("prepare spawn", rc);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ);
    if (rc != 0) {
        return Error::fromErrno("spawn " + cmdLine[0], rc);
    }
    return pid;
}

// The child is ours and unreaped, so its pid cannot have been reused yet.
void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::string signalName(int sig) {
    const char* d = sigdescr_np(sig);
    std::string name = d ? d : "signal " + std::to_string(sig);
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

}  // namespace

void ProcessHandle::KillChild::operator()() const noexcept {
    ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
}

ProcessHandle::ProcessHandle(pid_t pid, UniqueFd pidfd, RunContext ctx)
    : pid_(pid), pidfd_(std::move(pidfd)), ctx_(std::move(ctx)) {}

Result<std::shared_ptr<ProcessHandle>> ProcessHandle::start(const std::vector<std::string>& cmdLine,
                                                            const RunContext& ctx,
                                                            Binding binding) {
    if (Status bad = checkArguments(cmdLine)) {
        return std::move(*bad);
    }
    if (ctx.cancelled()) {
        return Error("context canceled");
    }
    Result<pid_t> pid = spawnChild(cmdLine);
    if (!pid) {
        return std::move(pid).takeError();
    }
    UniqueFd pidfd(::pidfd_open(pid.value(), 0));  // pidfds are always close-on-exec
    if (!pidfd.valid()) {
        int err = errno;
        killAndReap(pid.value());
        return Error::fromErrno("pidfd_open", err);
    }
    std::shared_ptr<ProcessHandle> h(new ProcessHandle(pid.value(), std::move(pidfd), ctx));
    if (binding == Binding::killOnCancel) {
        // Runs at once, killing the child, when ctx was cancelled since the check above.
        h->killOnCancel_.emplace(ctx.token(), KillChild{h->pidfd_.get()});
    }
    return h;
}

Status ProcessHandle::wait() {
    if (waitCalled_.exchange(true)) {
        return Error("wait already called");
    }
    siginfo_t info{};
    while (::waitid(kPidfdIdType, static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0) {
        if (errno != EINTR) {
            return Error::fromErrno("wait", errno);
        }
    }
    if (info.si_code == CLD_EXITED && info.si_status == 0) {
        return std::nullopt;
    }
    return Error(describeExit(info.si_code, info.si_status));
}

Status ProcessHandle::signal(int sig) {
    if (::pidfd_send_signal(pidfd_.get(), sig, nullptr, 0) == 0) {
        return std::nullopt;
    }
    if (errno == ESRCH) {
        return Error("process already finished");
    }
    return Error::fromErrno("signal", errno);
}

std::string describeExit(int code, int status) {
    switch (code) {
        case CLD_EXITED:
            return "exit status " + std::to_string(status);
        case CLD_KILLED:
            return "signal: " + signalName(status);
        case CLD_DUMPED:
            return "signal: " + signalName(status) + " (core dumped)";
        default:
            return "unknown end (code " + std::to_string(code) + ")";
    }
}

}  // namespace ovra
