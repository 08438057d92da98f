// Starting one child without waiting for its exec. The child is cloned from the calling thread
// and goes on to its exec on its own; the caller learns of the outcome through descriptors it
// can watch in its event loop, so an exec that stalls (its program on a file system that
// stopped answering) holds up only its own start.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace ovra {

/// How a reaped child ended, as waitid gives it: CLD_EXITED with its status, or CLD_KILLED or
/// CLD_DUMPED with its signal; code 0 when the kernel reaped it, with no status to give
/// (process/kernel_reaping.h).
struct ChildEnd {
    int code;
    int status;
};

struct SpawnedChild {
    pid_t pid;
    UniqueFd pidfd;  // none on the pid path (StartPath::pidfds)
    /// Its end, when it ended and was reaped while its start was still in flight.
    std::optional<ChildEnd> ended;
};

/// How a child gets from its clone to its exec on this kernel (process/kernel_support.h).
struct StartPath {
    /// The child runs in the launcher's memory until its exec (CLONE_VM), which costs the
    /// same whatever the launcher's size. Where a child that dumps core takes every process
    /// sharing its memory with it (before Linux 5.16), it gets a copy instead.
    bool shareMemory = true;
    /// The child shares the launcher's descriptor table until it leaves it, keeping only what
    /// it needs, with close_range's CLOSE_RANGE_UNSHARE (Linux 5.9). Without that call the
    /// table is copied at the clone, and every descriptor beyond 0-2 must be close-on-exec
    /// (closeInheritedOnExec).
    bool shareTable = true;
    /// Each child is held through a pidfd from its clone (CLONE_PIDFD, Linux 5.2; waited for
    /// with waitid(P_PIDFD), 5.4; signalled with pidfd_send_signal, 5.1). Without them (an
    /// older kernel, or a seccomp filter that refuses them) a child is held by its pid alone:
    /// its end comes as SIGCHLD, and the run hands it to its record (run/run.h).
    bool pidfds = true;
};

/// Low descriptor numbers kept for the starts in flight. A child leaves the launcher's
/// descriptor table keeping only the descriptors up to its slot, where its report pipe sits, so
/// a slot bounds what the child copies however many descriptors the launcher holds. Each slot
/// holds a placeholder while free, so that no other open can take its number.
class SpawnSlots {
  public:
    /// Reserves up to `count` slots, at least one, at the lowest free numbers: call it before
    /// the run opens its many descriptors.
    static Result<SpawnSlots> reserve(std::size_t count);
    /// How many slots serve a run of `instances`: one per instance up to 8, but no more than an
    /// eighth of the descriptor limit, leaving most of a small one to the children; one at
    /// least.
    static std::size_t countFor(std::size_t instances);

    /// A free slot's number, or -1 while every slot is lent out.
    int take();
    /// Returns `slot`, which gets its placeholder back; whatever it held is closed.
    void give(int slot);
    bool available() const { return !free_.empty(); }
    /// No slot is free, and none will come back: every slot was lost.
    bool exhausted() const { return free_.empty() && lent_ == 0; }

  private:
    UniqueFd placeholder_;
    std::vector<UniqueFd> slots_;
    std::vector<int> free_;
    std::size_t lent_ = 0;
};

/// One start in flight: a child on its way from the clone to its exec.
///
/// The child runs in the launcher's memory and descriptor table until it has copied its
/// descriptors up to its slot, then reports on a close-on-exec pipe: once that it has left the
/// table (the slot is free again), and the errno of any step that fails. The pipe's end of file
/// tells that it is past its exec, or gone. The child gets standard input from /dev/null,
/// standard output and error shared with the launcher, no other descriptor, an empty signal
/// mask, the default action for every signal the launcher took over or had a handler for, and
/// SIGKILL when the thread that spawned it ends (children are spawned only from the thread that
/// runs the whole run); it does not run at all if the launcher is already gone.
class Spawn {
  public:
    /// Clones the child for `cmdLine` (its program used verbatim, no search path; `cmdLine`
    /// must outlive the start). The child checks `cancelled` before each step that may block
    /// and again before its exec, and fails as "context canceled" once it is set. Fails without
    /// a child when no slot can be had (`slots` exhausted) or the system refuses.
    static Result<std::unique_ptr<Spawn>> begin(const std::vector<std::string>& cmdLine,
                                                SpawnSlots& slots,
                                                const std::atomic<bool>* cancelled = nullptr,
                                                StartPath path = {});
    /// A start still in flight is killed and reaped first: its child runs on this object.
    ~Spawn();
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    pid_t pid() const { return pid_; }
    /// Readable when the child reports or goes past its exec; watch it while the start is in
    /// flight.
    int reportFd() const { return report_.get(); }
    /// Readable once the child has ended; watch it too, for a child that ends unannounced.
    /// Once the child is reaped (childReaped) it stays readable: watch the report pipe alone.
    /// -1 on the pid path, where the child's end comes as SIGCHLD.
    int pidfd() const { return pidfd_.get(); }
    /// Reaps the child if it has ended, keeping its end, when its pidfd is readable and
    /// advance() still has nothing: another start's child may hold a copy of the report pipe's
    /// write end for a system call or two. Taken now, the end is nobody else's to reap (as
    /// process 1), and the pidfd need not be watched while that end of file is pending.
    void reapIfEnded();
    /// The child ended and was reaped before its report pipe's end of file: that end of file is
    /// all to wait for.
    bool childReaped() const { return ended_.has_value(); }
    /// The child has been reaped elsewhere with this end (a sweep of every ended child that
    /// could not leave it to this start): nothing more is sent to it or waited for.
    void takeEnd(ChildEnd end) {
        if (!ended_) {
            ended_ = end;
        }
    }
    /// Whether this start needs a descriptor slot: only a child that shares the table does.
    static bool needsSlot(StartPath path) { return path.shareTable; }

    /// Takes what is there to take, without blocking: nothing while the start is in flight; the
    /// child once it is past its exec (or ended before it, killed); the failure once the child
    /// that reported it is reaped.
    std::optional<Result<SpawnedChild>> advance();
    /// SIGKILL to a child not yet past its exec: a cancelled run has nothing to stop gracefully
    /// there, and must not wait on a stalled exec.
    void kill() const;

    /// What the child reads until it is past its exec, with the stack it runs on.
    struct Child;

  private:
    Spawn(SpawnSlots& slots, int slot, std::unique_ptr<Child> child);

    static bool prepare(Child& c, const std::vector<std::string>& cmdLine,
                        const std::atomic<bool>* cancelled);
    Status clone(StartPath path);
    void readReports();
    void takeReport(int value);
    void returnSlot();
    bool childEnded() const;

    SpawnSlots& slots_;
    int slot_;  // -1 once given back
    std::unique_ptr<Child> child_;
    const std::string* program_ = nullptr;
    pid_t pid_ = 0;
    UniqueFd pidfd_;
    UniqueFd report_;
    unsigned char pending_[8]{};
    std::size_t pendingBytes_ = 0;
    bool reported_ = false;          // the first report has come
    bool eof_ = false;               // the report pipe's end of file has come
    std::optional<ChildEnd> ended_;  // the child's end, once reaped here
    int error_ = 0;                  // the first failure the child reported
    bool done_ = false;
};

/// Marks every descriptor above 2 close-on-exec, those the launcher inherited included, so
/// that a child whose table is copied at its clone keeps none of them past its exec: every open
/// number, whatever the descriptor limit was or is. Found through /proc/self/fd, or without
/// /proc by trying every number below the descriptor table's size (see spawn.cpp for the cost).
/// Call once, before the run opens its descriptors (which are all opened close-on-exec anyway).
/// Fails only when it cannot tell which are open.
Status closeInheritedOnExec();

/// How many instances can run at once under the descriptor limit, each holding its pidfd (none
/// on the pid path).
struct DescriptorFit {
    std::size_t limit;  // RLIMIT_NOFILE's soft limit, raised to the hard one at start-up
    std::size_t fits;   // exact when fewer than the instances asked about; else at least that
};

/// What the descriptor limit leaves for running instances once the descriptors open now below
/// it and `yetToOpen` more of the run's own are counted, with room for the last one's start:
/// its report pipe's two ends besides its pidfd, the write end moved into its slot before the
/// clone on a shared table. Counts the open descriptors only when `instances` might not fit.
/// Fails only when it cannot tell which are open.
Result<DescriptorFit> descriptorFit(std::size_t instances, std::size_t yetToOpen, StartPath path);

/// Grows the launcher's descriptor table now to hold descriptors up to `count` (as far as the
/// limit allows), so that it need not grow later. Linux grows a table that is shared, with
/// another thread or with a child cloned with CLONE_FILES, only after an RCU grace period
/// (synchronize_rcu in fs/file.c's expand_fdtable, since Linux 4.1): the growing thread stalls
/// for milliseconds at each doubling. A table that nothing shares grows at once, so call it
/// before any thread or child exists. The table never shrinks; a failure only leaves it to grow
/// as it would have.
void reserveDescriptorTable(std::size_t count);

/// Raises the launcher's soft limit on open descriptors to its hard limit, since it holds one
/// pidfd per running child (a service manager's usual soft limit, 1024, would stop a fleet at
/// about a thousand instances). Children get the soft limit back as the launcher inherited
/// it, so that a program still using select() is not handed descriptors it cannot watch.
/// Call once, before any task starts.
void raiseDescriptorLimit();

}  // namespace ovra
