// What happens between the clone and the exec.
//
// The child is cloned with CLONE_VM | CLONE_FILES and without CLONE_VFORK: it runs on a stack
// of its own (held by its Spawn) inside the launcher's memory and descriptor table, while the
// thread that cloned it goes on at once. Sharing memory makes the clone cost the same whatever
// the launcher's size, and sharing the table spares a copy of the launcher's descriptors, one
// pidfd per running child. The child therefore must not allocate, lock, or touch anything the
// launcher may be using, not even errno (the child runs on the cloning thread's thread-local
// storage, concurrently with that thread): it makes only raw system calls, and reports on its
// pipe.
//
// Why this clone rather than a fork, or a vfork on a thread of its own: measured on a launcher
// holding 15,000 descriptors (a clone whose child exits at once, reaped, 500 times), a fork
// takes 1,674 us, a clone that shares memory but copies the table 1,042 us, one that shares
// both 35 us; a vfork-style clone costs as little but suspends its thread until the exec, which
// is the wait that must hold up no other instance.
//
// Where the kernel does not allow this clone (StartPath, found by process/kernel_support.h),
// the child gets copies instead, and the same code runs on them. Before Linux 5.16 a child that
// dumps core would kill every process sharing its memory, so there it is cloned without
// CLONE_VM. Without close_range's CLOSE_RANGE_UNSHARE it is cloned without CLONE_FILES: the
// kernel copies the table at the clone, the launcher closes its own write end of the pipe at
// once (so no child cloned later holds it), the child skips leaving the table and its first
// report, and its exec closes every other descriptor, all of them close-on-exec
// (closeInheritedOnExec).
//
// Sharing the table, its first call leaves it: close_range with CLOSE_RANGE_UNSHARE from just above
// its slot copies only the descriptors up to the slot, where the launcher has put the write end
// of the child's report pipe; its second closes those between 2 and the slot, whatever the
// launcher inherited or opened, close-on-exec or not. It then reports "left the table" (a zero),
// and the launcher closes its own copy of the write end by giving the slot its placeholder
// back; from then on the pipe reaches its end of file when the child's exec closes its copy,
// or when the child ends. Before that report, the launcher must not touch the slot, since the
// child may not have copied it yet. A step that fails reports its errno, and the child exits.
//
// Signals: the cloning thread blocks every signal around the clone, so that no handler of the
// launcher's can run in the child on shared memory. The child resets to SIG_DFL every signal
// that has a handler (an exec would reset those anyway) and the four the launcher took over
// (SIGINT, SIGTERM, SIGPIPE, SIGCHLD); every other disposition passes on as the launcher
// inherited it, such as SIGHUP ignored under nohup. Without CLONE_SIGHAND these changes are the
// child's own. It then empties its mask and execs.
//
// The child asks for SIGKILL when its parent dies (PR_SET_PDEATHSIG, kept across the exec), so
// that no instance outlives a launcher that was killed or crashed. The kernel sends it when the
// thread that spawned the child ends, not the process, so children are spawned only from the
// thread that runs the whole run. A launcher that died before the request took effect is caught
// by comparing the parent with the pid it had before the clone: the child then ends at once
// instead of running orphaned.
//
// The pidfd comes from the clone itself (CLONE_PIDFD), so there is no moment at which the
// child runs without a handle, and no pid to reuse. On the pid path (StartPath::pidfds false)
// the child is cloned without it and held by its pid, which no other process can take before
// the launcher reaps the child (process/pidfd.h).
//
// Under valgrind, which emulates only the plain vfork form of a clone that shares memory (as a
// fork), the child is cloned that way, without CLONE_FILES and CLONE_PIDFD, and its pidfd is
// opened right after; the launcher never reaps with waitpid(-1), so until then the pid still
// names our child. The reports work the same on the copied table.
#include "process/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "process/pidfd.h"
#include "process/raw_syscall.h"

extern char** environ;

namespace ovra {
namespace {

constexpr std::size_t kChildStackSize = std::size_t{16} * 1024;
constexpr int kMaxSignal = 64;
// Starts whose child has not yet left the launcher's descriptor table, at most.
constexpr std::size_t kMaxSpawnSlots = 8;

// The kernel's own sigaction layout (x86-64 and arm64), for the raw rt_sigaction calls: the
// libc wrapper refuses libc's internal signals and is not safe to call in the child.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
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

}  // namespace

/// What the child reads; it lives in the child's Spawn, with the child's stack, until the child
/// is past its exec or reaped.
struct Spawn::Child {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const rlimit* descriptorLimit = nullptr;  // the soft limit to give back, or null
    const std::atomic<bool>* cancelled = nullptr;
    pid_t launcher = 0;       // the launcher's pid, taken before the clone
    int slot = -1;            // the report pipe's write end
    bool sharesTable = true;  // the child must leave the launcher's descriptor table first
    std::vector<char*> args;
    alignas(16) unsigned char stack[kChildStackSize];
};

namespace {

/// Four bytes into a pipe that holds at most eight: never short, never blocking.
OVRA_CHILD_CODE bool report(int slot, int value) {
    return sys(SYS_write, slot, reinterpret_cast<long>(&value), sizeof value) == sizeof value;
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
        if (sys(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), 8) < 0) {
            continue;
        }
        bool hasHandler = old.handler != SIG_DFL && old.handler != SIG_IGN;
        if (hasHandler || (isTakenOver(sig) && old.handler != SIG_DFL)) {
            if (long r = sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8); r < 0) {
                return r;
            }
        }
    }
    const std::uint64_t empty = 0;
    return sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0, 8);
}

OVRA_CHILD_CODE long stdinFromDevNull() {
    long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY);
    if (fd < 0 || fd == STDIN_FILENO) {
        return fd;
    }
    long r = sys(SYS_dup3, fd, STDIN_FILENO, 0);
    (void)sys(SYS_close, fd);
    return r;
}

// Keeps descriptors 0, 1, 2 and the slot, in a table of the child's own.
OVRA_CHILD_CODE long leaveTable(int slot) {
    long r = sys(SYS_close_range, slot + 1, ~0U, CLOSE_RANGE_UNSHARE);
    if (r >= 0 && slot > STDERR_FILENO + 1) {
        r = sys(SYS_close_range, STDERR_FILENO + 1, slot - 1, 0);
    }
    return r;
}

// ECANCELED when the run was cancelled since the start began: the child then never runs its
// program. Together with the kill of every start in flight at the cancellation, no child
// started around a cancellation can run unnoticed.
// The flag is read with the compiler's builtin: std::atomic's own load may be an instrumented
// function of the sanitizers, which keep their state in the thread-local storage that the child
// shares with the loop's thread.
OVRA_CHILD_CODE long checkNotCancelled(const std::atomic<bool>* cancelled) {
    static_assert(sizeof(std::atomic<bool>) == sizeof(bool));
    if (cancelled != nullptr &&
        __atomic_load_n(reinterpret_cast<const bool*>(cancelled), __ATOMIC_ACQUIRE)) {
        return -ECANCELED;
    }
    return 0;
}

// SIGKILL when the launcher dies; ESRCH when it has died already.
OVRA_CHILD_CODE long dieWithLauncher(pid_t launcher) {
    long r = sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (r >= 0 && sys(SYS_getppid) != launcher) {
        r = -ESRCH;
    }
    return r;
}

OVRA_CHILD_CODE int childMain(void* arg) {
    const auto* c = static_cast<const Spawn::Child*>(arg);
    long r = 0;
    if (c->sharesTable) {
        r = leaveTable(c->slot);
        // The first report: the slot may be reused. Without it the launcher would keep its
        // write end for good, so a child that cannot send it ends, and its end says the rest.
        if (!report(c->slot, static_cast<int>(-r)) || r < 0) {
            return 127;
        }
    }
    // Checked before any step that may block (opening /dev/null can), and again before the
    // exec: a cancellation that came after the kill of the starts in flight is seen here.
    r = checkNotCancelled(c->cancelled);
    if (r >= 0) {
        r = dieWithLauncher(c->launcher);
    }
    if (r >= 0) {
        r = stdinFromDevNull();
    }
    // Only now: on a copied table the launcher's descriptors may fill every number below the
    // soft limit the program gets back, and /dev/null would find none free.
    if (r >= 0 && c->descriptorLimit != nullptr) {
        r = sys(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(c->descriptorLimit));
    }
    if (r >= 0) {
        r = resetSignals();
    }
    if (r >= 0) {
        r = checkNotCancelled(c->cancelled);
    }
    if (r >= 0) {
        r = sys(SYS_execve, reinterpret_cast<long>(c->path), reinterpret_cast<long>(c->argv),
                reinterpret_cast<long>(c->envp));
    }
    (void)report(c->slot, static_cast<int>(-r));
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

// ----- slots

Result<SpawnSlots> SpawnSlots::reserve(std::size_t count) {
    SpawnSlots s;
    // Any descriptor serves; one that no file system can hold up opening.
    s.placeholder_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!s.placeholder_.valid()) {
        return Error::fromErrno("eventfd", errno);
    }
    count = count > 0 ? count : 1;
    try {
        s.slots_.reserve(count);
        s.free_.reserve(count);
    } catch (const std::bad_alloc&) {
        return Error::fromErrno("spawn slots", ENOMEM);
    }
    int err = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::fcntl(s.placeholder_.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (fd < 0) {
            err = errno;
            break;
        }
        s.slots_.emplace_back(fd);
    }
    if (s.slots_.empty()) {
        return Error::fromErrno("spawn slots", err);
    }
    // Lowest first: the lower the slot, the less its child copies.
    for (auto it = s.slots_.rbegin(); it != s.slots_.rend(); ++it) {
        s.free_.push_back(it->get());
    }
    return s;
}

std::size_t SpawnSlots::countFor(std::size_t instances) {
    rlimit nofile{};
    std::size_t room = kMaxSpawnSlots;
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
        room = static_cast<std::size_t>(nofile.rlim_cur / 8);
    }
    return std::max<std::size_t>(1, std::min({kMaxSpawnSlots, instances, room}));
}

int SpawnSlots::take() {
    if (free_.empty()) {
        return -1;
    }
    const int slot = free_.back();
    free_.pop_back();
    ++lent_;
    return slot;
}

void SpawnSlots::give(int slot) {
    --lent_;
    if (::dup3(placeholder_.get(), slot, O_CLOEXEC) == slot) {
        free_.push_back(slot);  // reserved: never allocates
        return;
    }
    // The number can no longer be held: close what it holds, and lend it out no more.
    for (UniqueFd& fd : slots_) {
        if (fd.get() == slot) {
            fd.reset();
        }
    }
}

// ----- one start

Spawn::Spawn(SpawnSlots& slots, int slot, std::unique_ptr<Child> child)
    : slots_(slots), slot_(slot), child_(std::move(child)) {}

Spawn::~Spawn() {
    if (!done_ && !ended_ && pid_ > 0) {
        kill();
        siginfo_t info{};
        (void)reapChild(pid_, pidfd_.get(), info);  // killed: its end is near
    }
    returnSlot();
}

Result<std::unique_ptr<Spawn>> Spawn::begin(const std::vector<std::string>& cmdLine,
                                            SpawnSlots& slots, const std::atomic<bool>* cancelled,
                                            StartPath path) {
    if (Status bad = checkArguments(cmdLine); !bad) {
        return std::move(bad).takeError();
    }
    if (cancelled != nullptr && cancelled->load(std::memory_order_acquire)) {
        return Error("context canceled");
    }
    const std::string what = "spawn " + cmdLine[0];
    std::unique_ptr<Child> child(new (std::nothrow) Child);
    if (child == nullptr || !prepare(*child, cmdLine, cancelled)) {
        return Error::fromErrno(what, ENOMEM);
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return Error::wrap(what, Error::fromErrno("pipe2", errno));
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    int slot = -1;
    if (needsSlot(path)) {
        slot = slots.take();
        if (slot < 0) {
            return Error::wrap(what, Error("no descriptor slot free"));
        }
    }
    child->slot = slot >= 0 ? slot : writeEnd.get();
    child->sharesTable = path.shareTable;
    std::unique_ptr<Spawn> s(new (std::nothrow) Spawn(slots, slot, std::move(child)));
    if (s == nullptr) {
        if (slot >= 0) {
            slots.give(slot);
        }
        return Error::fromErrno(what, ENOMEM);
    }
    // From here on `s` gives the slot back.
    if (slot >= 0) {
        if (::dup3(writeEnd.get(), slot, O_CLOEXEC) != slot) {
            return Error::wrap(what, Error::fromErrno("dup3", errno));
        }
        writeEnd.reset();
    }
    s->report_ = std::move(readEnd);
    s->program_ = &cmdLine[0];
    Status st = s->clone(path);
    // A child with a table of its own has its copy of the write end: the launcher's goes now,
    // so that no later clone copies it.
    writeEnd.reset();
    if (!st) {
        return Error::wrap(what, std::move(st).takeError());
    }
    return s;
}

bool Spawn::prepare(Child& c, const std::vector<std::string>& cmdLine,
                    const std::atomic<bool>* cancelled) {
    try {
        c.args.reserve(cmdLine.size() + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (const std::string& arg : cmdLine) {
        c.args.push_back(const_cast<char*>(arg.c_str()));
    }
    c.args.push_back(nullptr);
    const InheritedLimits& limits = inheritedLimits();
    c.path = c.args[0];
    c.argv = c.args.data();
    c.envp = environ;
    c.descriptorLimit = limits.raised ? &limits.descriptors : nullptr;
    c.cancelled = cancelled;
    c.launcher = ::getpid();
    return true;
}

Status Spawn::clone(StartPath path) {
    const bool plainVfork = OVRA_UNDER_VALGRIND();
    int flags = SIGCHLD;
    if (plainVfork) {
        flags |= CLONE_VM | CLONE_VFORK;
    } else {
        flags |= (path.pidfds ? CLONE_PIDFD : 0) | (path.shareMemory ? CLONE_VM : 0) |
                 (path.shareTable ? CLONE_FILES : 0);
    }
    int pidfd = -1;
    pid_t pid;
    int cloneError;
    {
        AllSignalsBlocked blocked;
        pid = OVRA_CLONE(childMain, child_->stack + sizeof child_->stack, flags, child_.get(),
                         &pidfd);
        cloneError = errno;
    }
    if (pid < 0) {
        return Error(std::strerror(cloneError));
    }
    pid_ = pid;
    if (!path.pidfds) {
        return {};
    }
    pidfd_.reset(plainVfork ? ::pidfd_open(pid, 0) : pidfd);
    if (!pidfd_.valid()) {
        const int err = errno;
        // Ours and unreaped, so the pid cannot have been reused yet.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
        return Error::fromErrno("pidfd_open", err);
    }
    return {};
}

std::optional<Result<SpawnedChild>> Spawn::advance() {
    if (done_) {
        return std::nullopt;
    }
    if (!eof_) {
        readReports();
        if (!eof_ && slot_ >= 0 && childEnded()) {
            returnSlot();  // it ended before it could report: now nobody holds the write end
            readReports();
        }
        if (!eof_) {
            return std::nullopt;
        }
        report_.reset();
    }
    if (error_ == 0) {
        done_ = true;
        return Result<SpawnedChild>(SpawnedChild{pid_, std::move(pidfd_), ended_});
    }
    if (!ended_) {
        siginfo_t info{};
        const int err = reapChild(pid_, pidfd_.get(), info, WEXITED | WNOHANG);
        if (err == 0 && info.si_pid == 0) {
            return std::nullopt;  // it has reported and is ending: its pidfd (SIGCHLD) tells when
        }
    }
    done_ = true;
    pidfd_.reset();
    if (error_ == ECANCELED) {
        return Result<SpawnedChild>(Error("context canceled"));
    }
    return Result<SpawnedChild>(Error::fromErrno("spawn " + *program_, error_));
}

void Spawn::readReports() {
    for (;;) {
        unsigned char bytes[64];
        const ssize_t n = ::read(report_.get(), bytes, sizeof bytes);
        if (n == 0) {
            eof_ = true;
            return;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                // Nothing more can be learnt from the pipe: end the child and report why.
                takeReport(errno);
                kill();
                eof_ = true;
            }
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            pending_[pendingBytes_++] = bytes[i];
            if (pendingBytes_ == sizeof(int)) {
                int value;
                std::memcpy(&value, pending_, sizeof value);
                pendingBytes_ = 0;
                takeReport(value);
            }
        }
    }
}

void Spawn::takeReport(int value) {
    if (!reported_) {
        reported_ = true;
        returnSlot();  // the child has left the table, or never will
    }
    if (value != 0 && error_ == 0) {
        error_ = value;
    }
}

void Spawn::returnSlot() {
    if (slot_ >= 0) {
        slots_.give(std::exchange(slot_, -1));
    }
}

void Spawn::reapIfEnded() {
    if (ended_) {
        return;
    }
    siginfo_t info{};
    const int err = reapChild(pid_, pidfd_.get(), info, WEXITED | WNOHANG);
    if (err == 0 && info.si_pid != 0) {
        ended_ = ChildEnd{info.si_code, info.si_status};
    } else if (err == ECHILD) {
        ended_ = ChildEnd{0, 0};  // the kernel reaped it as it ended (SA_NOCLDWAIT): no status
    }
}

bool Spawn::childEnded() const {
    siginfo_t info{};
    const int err = reapChild(pid_, pidfd_.get(), info, WEXITED | WNOHANG | WNOWAIT);
    // ECHILD for a child of our own: the kernel has reaped it already.
    return err == ECHILD || (err == 0 && info.si_pid != 0);
}

void Spawn::kill() const {
    if (!done_ && !ended_ && pid_ > 0) {
        (void)signalChild(pid_, pidfd_.get(), SIGKILL);  // unreaped: the pid is still its own
    }
}

// ----- the descriptor table

namespace {

constexpr int kBitsPerWord = static_cast<int>(sizeof(unsigned long) * CHAR_BIT);

/// Whether the closed number `fd` lies within this process's descriptor table. select(2) looks
/// at no more numbers than the table holds (core_sys_select in fs/select.c cuts its count down
/// to the table's size) and fails with EBADF for a closed number it looks at, with no file
/// touched, since Linux 2.6: so a select of `fd` alone fails exactly when `fd` is within the
/// table. `bits` is scratch space for the set.
Result<bool> closedWithinTable(int fd, std::vector<unsigned long>& bits) {
    const auto word = static_cast<std::size_t>(fd / kBitsPerWord);
    try {
        bits.assign(word + 1, 0);
    } catch (const std::bad_alloc&) {
        return Error::fromErrno("select set", ENOMEM);
    }
    bits[word] = 1UL << (fd % kBitsPerWord);
    for (;;) {
        const timespec now{0, 0};
        // The set is as long as `fd` needs, not FD_SETSIZE: the kernel reads only that much.
        if (::pselect(fd + 1, reinterpret_cast<fd_set*>(bits.data()), nullptr, nullptr, &now,
                      nullptr) >= 0) {
            return false;
        }
        if (errno == EBADF) {
            return true;
        }
        if (errno != EINTR) {
            return Error::fromErrno("pselect", errno);
        }
    }
}

/// A number that no open descriptor of this process reaches: its descriptor table's size, or
/// less than twice that. A table holds 64 descriptors, or a power of two from 128 on (less when
/// fs.nr_open cuts it short), so the first power of two from 64 on that lies beyond the table
/// is the bound.
Result<int> descriptorBound() {
    std::vector<unsigned long> bits;
    for (int n = kBitsPerWord;; n *= 2) {
        if (::fcntl(n, F_GETFD) < 0) {  // an open number is within the table
            Result<bool> within = closedWithinTable(n, bits);
            if (!within) {
                return std::move(within).takeError();
            }
            if (!within.value()) {
                return n;
            }
        }
        if (n > INT_MAX / 2) {
            return INT_MAX;
        }
    }
}

/// /proc/self/fd, when it is this process's own: a proc file system there (another file system
/// mounted over /proc, an empty tmpfs or a copy, lists nothing true).
DIR* openOwnDescriptorList() {
    DIR* dir = ::opendir("/proc/self/fd");
    struct statfs fs {};
    if (dir != nullptr && (::fstatfs(::dirfd(dir), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC)) {
        ::closedir(dir);
        return nullptr;
    }
    return dir;
}

/// Calls `f` with every open descriptor from `from` on, below `below`. It reads /proc/self/fd,
/// at a cost per open descriptor (11 us here for a few); without /proc it tries every number
/// below the table's size (descriptorBound), at one fcntl each: about 0.4 us a number here,
/// 28 us for the table of 64 that a service manager hands over, 13 ms for one of 32,768, and at
/// that rate 0.42 s for one of 1,048,576 (fs.nr_open's default, so the most a descriptor limit
/// allows unless it is raised).
template <class F>
Status forEachOpenDescriptor(int from, int below, F&& f) {
    if (DIR* dir = openOwnDescriptorList()) {
        const int own = ::dirfd(dir);
        while (const dirent* e = ::readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(e->d_name, &end, 10);
            if (*end == '\0' && end != e->d_name && fd >= from && fd < below && fd != own) {
                f(static_cast<int>(fd));
            }
        }
        ::closedir(dir);
        return {};
    }
    Result<int> bound = descriptorBound();
    if (!bound) {
        return std::move(bound).takeError();
    }
    const int top = std::min(below, bound.value());
    for (int fd = from; fd < top; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) {
            f(fd);
        }
    }
    return {};
}

}  // namespace

Status closeInheritedOnExec() {
    // Not close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) (Linux 5.11): this runs where the probe
    // found close_range missing or refused, and where a filter kills on it, it would kill the
    // launcher. fcntl(F_SETFD) acts on the table's entry alone, never on the file behind it (a
    // poll would ask the file: a FUSE file whose server stopped answering would hold the
    // start-up for good).
    return forEachOpenDescriptor(STDERR_FILENO + 1, INT_MAX,
                                 [](int fd) { (void)::fcntl(fd, F_SETFD, FD_CLOEXEC); });
}

Result<DescriptorFit> descriptorFit(std::size_t instances, std::size_t yetToOpen, StartPath path) {
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0) {
        return Error::fromErrno("getrlimit", errno);
    }
    const auto limit = static_cast<std::size_t>(std::min<rlim_t>(nofile.rlim_cur, INT_MAX));
    // Beyond the pidfd it keeps (none on the pid path), a start holds its pipe's second end at once
    // (a shared table's write end goes into the slot, already counted, before the clone), and on a
    // copied table both ends until the clone has given the pidfd.
    const std::size_t room = yetToOpen + (Spawn::needsSlot(path) ? 1 : 2);
    // Held by pid, a running child holds no descriptor: the fleet fits once a start has room.
    const auto fitsBeside = [&](std::size_t open) -> std::size_t {
        const std::size_t free = limit > open + room ? limit - open - room : 0;
        return path.pidfds ? free : (free > 0 ? instances : 0);
    };
    // A table full up to its size leaves room enough: no need to count (which costs a fcntl a
    // number without /proc).
    Result<int> bound = descriptorBound();
    if (!bound) {
        return std::move(bound).takeError();
    }
    const std::size_t atMost = std::min(limit, static_cast<std::size_t>(bound.value()));
    if (fitsBeside(atMost) >= instances) {
        return DescriptorFit{limit, fitsBeside(atMost)};
    }
    std::size_t open = 0;
    if (Status st = forEachOpenDescriptor(0, static_cast<int>(limit), [&](int) { ++open; }); !st) {
        return std::move(st).takeError();
    }
    return DescriptorFit{limit, fitsBeside(open)};
}

void reserveDescriptorTable(std::size_t count) {
    rlimit nofile{};
    if (count <= STDERR_FILENO + 1 || ::getrlimit(RLIMIT_NOFILE, &nofile) != 0) {
        return;
    }
    const rlim_t top = std::min<rlim_t>(count, nofile.rlim_cur);
    if (top <= STDERR_FILENO + 1) {
        return;
    }
    // The lowest number free from top - 1 on: the table now reaches it. It is closed at once.
    UniqueFd probe(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, static_cast<int>(top - 1)));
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
