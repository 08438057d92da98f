// The layer over the operating system's process facility: one started child, held through the
// pidfd it was created with, so that waiting and signalling can never reach a process that
// reused its pid. A pidfd becomes readable when its child ends; the run's event loop watches it
// and only then reaps the child with wait(), which then does not block. On the pid path (no
// pidfds on this kernel) the child is held by its pid, which stays its own until this handle
// reaps it or is told of its reap (takeEnd); from then on nothing is sent to it (pidfd.h).
//
// A child is started (spawn.h) with its argument zero set to the program path, standard input
// on /dev/null, standard output and error shared with the launcher, no other descriptor, an
// empty signal mask and the default action for every signal the launcher takes over.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"
#include "process/spawn.h"

namespace ovra {

class ProcessHandle {
  public:
    explicit ProcessHandle(SpawnedChild child);

    pid_t pid() const { return pid_; }
    /// Readable once the child has ended; closed (-1) once it has been reaped, and -1 from the
    /// start on the pid path. For the task that waits, which alone closes it.
    int fd() const { return pidfd_.get(); }
    /// Whether the child's end is known and waiting to be taken by wait() or tryWait(): it
    /// ended while its start was in flight, or was reaped elsewhere (takeEnd).
    bool endKnown() const { return ended_.has_value() && !waited(); }
    /// True once the child has been reaped (or found reaped by someone else): what wait()
    /// then reports is final.
    bool waited() const {
        std::lock_guard lock(mu_);
        return waited_;
    }

    /// Reaps the child, waiting for its end if it has not ended yet: none for exit status 0,
    /// else "exit status N" or "signal: NAME". Only the first call waits; later ones fail at
    /// once. A failure of the wait itself leaves the child unreaped and waited() false.
    Status wait();
    /// Like wait(), without waiting: nothing while the child still runs.
    std::optional<Status> tryWait();

    /// Sends `sig` to the child. Fails, sending nothing, once the child has been reaped.
    Status signal(int sig) const;
    /// The child has been reaped elsewhere with this end (a sweep of every ended child that
    /// could not leave it to this handle): the next wait gives it, and nothing is sent any more.
    void takeEnd(ChildEnd end);

  private:
    std::optional<Status> reap(int flags);
    void markReaped();

    /// Guards the pidfd's close at the reap against a signal sent meanwhile from another task
    /// (a signal must never go through a descriptor number that has been reused). Both hold
    /// it for one system call at most, so a spin lock serves, at a byte per record.
    class SpinLock {
      public:
        void lock() const {
            while (flag_.test_and_set(std::memory_order_acquire)) {
            }
        }
        void unlock() const { flag_.clear(std::memory_order_release); }

      private:
        mutable std::atomic_flag flag_;
    };

    pid_t pid_;
    UniqueFd pidfd_;
    std::optional<ChildEnd> ended_;  // reaped before its start returned, or elsewhere
    bool waited_ = false;
    SpinLock mu_;
};

/// The description of a wait status as ProcessHandle::wait reports it: "exit status N" or
/// "signal: NAME" (exposed for tests).
std::string describeExit(int code, int status);

}  // namespace ovra
