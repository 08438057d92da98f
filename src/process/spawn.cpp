// What happens between the clone and the exec.
//
// The child is created with CLONE_VM | CLONE_VFORK: it runs on a small stack of its own inside
// the launcher's memory while the spawning thread is suspended, until the child execs or exits.
// It therefore must not allocate, lock, or touch anything the launcher's other threads may be
// using; it only makes raw system calls and writes its failure, if any, into `ChildSetup`.
//
// It also shares the descriptor table (CLONE_FILES), so that spawning does not copy the
// launcher's table, which holds one pidfd per running child: its first call unshares the table
// keeping only descriptors 0, 1 and 2 (close_range with CLOSE_RANGE_UNSHARE copies nothing
// above 2), whatever the launcher inherited or opened, close-on-exec or not.
//
// Signals: the spawning thread blocks every signal around the clone, so that no handler of the
// launcher's can run in the child on shared memory. The child resets to SIG_DFL every signal
// that has a handler (an exec would reset those anyway) and the four the launcher took over
// (SIGINT, SIGTERM, SIGPIPE, SIGCHLD); every other disposition passes on as the launcher
// inherited it, such as SIGHUP ignored under nohup. It then empties its mask and execs.
//
// The child asks for SIGKILL when its parent dies (PR_SET_PDEATHSIG, kept across the exec), so
// that no instance outlives a launcher that was killed or crashed. The kernel sends it when the
// thread that spawned the child ends, not the process, so children are spawned only from
// threads that live for the whole run. A launcher that died before the request took effect is
// caught by comparing the parent with the pid it had before the clone: the child then ends at
// once instead of running orphaned.
//
// The pidfd comes from the clone itself (CLONE_PIDFD), so there is no moment at which the
// child runs without a handle, and no pid to reuse.
//
// Under valgrind, which emulates only the plain vfork form of such a clone, the child is
// spawned without CLONE_FILES and CLONE_PIDFD and its pidfd is opened right after; the
// launcher never reaps with waitpid(-1), so until then the pid still names our child.
#include "process/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "process/pidfd.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define OVRA_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define OVRA_UNDER_VALGRIND() false
#endif

extern char** environ;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer intercepts clone() and treats every clone as a fork, resetting its view of the
// spawning thread's locks. The child here runs no instrumented code and shares the parent's
// memory only until its exec, so instrumented builds call libc's entry point behind that
// interceptor.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#define OVRA_CLONE __clone
#else
#define OVRA_CLONE ::clone
#endif

namespace ovra {
namespace {

constexpr std::size_t kChildStackSize = 16 * 1024;
constexpr int kMaxSignal = 64;

// The kernel's own sigaction layout (x86-64 and arm64), for the raw rt_sigaction calls: the
// libc wrapper refuses libc's internal signals and is not safe to call in the child.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

struct ChildSetup {
    const char* path;
    char* const* argv;
    char* const* envp;
    const rlimit* descriptorLimit;  // the soft limit to give back, or null
    SpawnWatch* watch;              // or null
    pid_t launcher;                 // the launcher's pid, taken before the clone
    int error;  // errno of the step that failed in the child; 0 once the exec succeeded
};

// The descriptor limit as the launcher inherited it, when raiseDescriptorLimit() raised it.
// Written once before any task starts, read-only afterwards.
struct InheritedLimits {
    bool raised = false;
    rlimit descriptors{};
};

InheritedLimits& inheritedLimits() {
    static InheritedLimits limits;
    return limits;
}

#define OVRA_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

OVRA_CHILD_CODE long rawSyscall(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
    long r = ::syscall(n, a, b, c, d);
    return r < 0 ? -errno : r;
}

OVRA_CHILD_CODE bool isTakenOver(int sig) {
    return sig == SIGINT || sig == SIGTERM || sig == SIGPIPE || sig == SIGCHLD;
}

OVRA_CHILD_CODE long resetSignals() {
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    for (int sig = 1; sig <= kMaxSignal; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) {
            continue;
        }
        KernelSigaction old{};
        if (rawSyscall(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), 8) < 0) {
            continue;
        }
        bool hasHandler = old.handler != SIG_DFL && old.handler != SIG_IGN;
        if (hasHandler || (isTakenOver(sig) && old.handler != SIG_DFL)) {
            if (long r = rawSyscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
                r < 0) {
                return r;
            }
        }
    }
    const std::uint64_t empty = 0;
    return rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0, 8);
}

OVRA_CHILD_CODE long stdinFromDevNull() {
    long fd = rawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY);
    if (fd < 0 || fd == STDIN_FILENO) {
        return fd;
    }
    long r = rawSyscall(SYS_dup3, fd, STDIN_FILENO, 0);
    rawSyscall(SYS_close, fd);
    return r;
}

// ECANCELED when the run was cancelled since the spawn began: the child then never runs its
// program. Together with the kill of a child whose pidfd has been stored (SpawnWatch), no child
// started around a cancellation can run unnoticed.
OVRA_CHILD_CODE long checkNotCancelled(const SpawnWatch* watch) {
    if (watch != nullptr && watch->cancelled != nullptr &&
        watch->cancelled->load(std::memory_order_acquire)) {
        return -ECANCELED;
    }
    return 0;
}

// SIGKILL when the launcher dies; ESRCH when it has died already.
OVRA_CHILD_CODE long dieWithLauncher(pid_t launcher) {
    long r = rawSyscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (r >= 0 && rawSyscall(SYS_getppid) != launcher) {
        r = -ESRCH;
    }
    return r;
}

OVRA_CHILD_CODE int childMain(void* arg) {
    auto* setup = static_cast<ChildSetup*>(arg);
    if (setup->watch != nullptr) {
        __atomic_store_n(&setup->watch->pid, static_cast<pid_t>(rawSyscall(SYS_getpid)),
                         __ATOMIC_RELEASE);
    }
    // Checked before any step that may block (opening /dev/null can), and again before the
    // exec: a cancellation that found no child to kill is seen here.
    long r = checkNotCancelled(setup->watch);
    if (r >= 0) {
        r = dieWithLauncher(setup->launcher);
    }
    if (r >= 0) {
        r = rawSyscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_UNSHARE);
    }
    if (r >= 0 && setup->descriptorLimit != nullptr) {
        r = rawSyscall(SYS_prlimit64, 0, RLIMIT_NOFILE,
                       reinterpret_cast<long>(setup->descriptorLimit));
    }
    if (r >= 0) {
        r = stdinFromDevNull();
    }
    if (r >= 0) {
        r = resetSignals();
    }
    if (r >= 0) {
        r = checkNotCancelled(setup->watch);
    }
    if (r >= 0) {
        r = rawSyscall(SYS_execve, reinterpret_cast<long>(setup->path),
                       reinterpret_cast<long>(setup->argv), reinterpret_cast<long>(setup->envp));
    }
    setup->error = static_cast<int>(-r);
    return 127;
}

/// Blocks every signal, libc's internal ones too, for the lifetime of the object.
class AllSignalsBlocked {
  public:
    AllSignalsBlocked() {
        const std::uint64_t all = ~std::uint64_t{0};
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old_, 8);
    }
    ~AllSignalsBlocked() { ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_, nullptr, 8); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

  private:
    std::uint64_t old_ = 0;
};

// The child is ours and unreaped, so its pid cannot have been reused yet.
void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

Status checkArguments(const std::vector<std::string>& cmdLine) {
    if (cmdLine.empty()) {
        return Error("empty command line");
    }
    for (std::size_t i = 0; i < cmdLine.size(); ++i) {
        if (cmdLine[i].find('\0') != std::string::npos) {
            return Error("argument " + std::to_string(i) + " contains a NUL byte");
        }
    }
    return {};
}

}  // namespace

Result<SpawnedChild> spawnChild(const std::vector<std::string>& cmdLine, SpawnWatch* watch) {
    if (Status bad = checkArguments(cmdLine); !bad) {
        return std::move(bad).takeError();
    }
    std::vector<char*> argv;
    try {
        argv.reserve(cmdLine.size() + 1);
    } catch (const std::bad_alloc&) {
        return Error::fromErrno("spawn", ENOMEM);
    }
    for (const std::string& arg : cmdLine) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const InheritedLimits& limits = inheritedLimits();
    ChildSetup setup{argv[0], argv.data(), environ, limits.raised ? &limits.descriptors : nullptr,
                     watch,   ::getpid(),  0};
    // The spawning thread is suspended while the child runs on this, so its own frame serves.
    alignas(16) char stack[kChildStackSize];
    const bool plainVfork = OVRA_UNDER_VALGRIND();
    const int flags =
        CLONE_VM | CLONE_VFORK | SIGCHLD | (plainVfork ? 0 : CLONE_FILES | CLONE_PIDFD);
    int ownPidfd = -1;
    int* pidfd = &ownPidfd;
    if (watch != nullptr) {
        std::lock_guard lock(watch->mu);
        watch->pidfd = -1;
        watch->pid = 0;
        watch->live = true;
        pidfd = &watch->pidfd;
    }
    pid_t pid;
    int cloneError;
    {
        AllSignalsBlocked blocked;
        pid = OVRA_CLONE(childMain, stack + sizeof stack, flags, &setup, pidfd);
        cloneError = errno;
    }
    if (watch != nullptr) {
        std::lock_guard lock(watch->mu);
        watch->live = false;
    }
    if (pid < 0) {
        return Error::fromErrno("spawn " + cmdLine[0], cloneError);
    }
    UniqueFd handle(plainVfork ? ::pidfd_open(pid, 0) : __atomic_load_n(pidfd, __ATOMIC_ACQUIRE));
    if (!handle.valid()) {
        const int err = errno;
        killAndReap(pid);
        return Error::fromErrno("pidfd_open", err);
    }
    if (setup.error != 0) {
        siginfo_t info{};
        (void)reapPidfd(handle.get(), info);
        if (setup.error == ECANCELED) {
            return Error("context canceled");
        }
        return Error::fromErrno("spawn " + cmdLine[0], setup.error);
    }
    return SpawnedChild{pid, std::move(handle)};
}

void raiseDescriptorLimit() {
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0 || current.rlim_cur >= current.rlim_max) {
        return;
    }
    const rlimit raised{current.rlim_max, current.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        inheritedLimits() = InheritedLimits{true, current};
    }
}

}  // namespace ovra
