// Starting one child: a vfork-style clone that shares the launcher's memory and descriptor
// table until the child execs, and hands back the child's pidfd atomically with its creation.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace ovra {

struct SpawnedChild {
    pid_t pid;
    UniqueFd pidfd;
};

/// What a spawn in flight shares with another thread, which may have to kill its child before
/// the child has executed its program, or to tell the child's pid from any other's. `pidfd` is
/// stored by the clone itself before the child runs, `pid` by the child as its first step:
/// both outside the C++ memory model, so they are read with __atomic_load_n, under `mu`.
struct SpawnWatch {
    std::mutex mu;
    /// The child's pidfd while the clone is under way (-1 before): usable only while `live`.
    int pidfd = -1;
    /// Cleared, under `mu`, as soon as the clone returns, before the pidfd may be closed.
    bool live = false;
    /// The child's pid from its first step on; cleared by the owner of the watch.
    pid_t pid = 0;
    /// Checked by the child before any step that may block and again before its exec: a set
    /// flag ends it ("context canceled").
    const std::atomic<bool>* cancelled = nullptr;
};

/// Execs `cmdLine[0]` (used verbatim, no search path) with `cmdLine` as its argument vector and
/// the launcher's environment and working directory. The child gets standard input from
/// /dev/null, standard output and error shared with the launcher, no other descriptor, an empty
/// signal mask, and the default action for every signal whose disposition the launcher took
/// over or had a handler for; it gets SIGKILL when the calling thread ends (the launcher's
/// spawner lives as long as the run), and does not run at all if the launcher is already gone.
/// Fails without leaving a child behind, also when the exec fails,
/// and as "context canceled" when `watch`'s flag is set before the exec.
Result<SpawnedChild> spawnChild(const std::vector<std::string>& cmdLine,
                                SpawnWatch* watch = nullptr);

/// Raises the launcher's soft limit on open descriptors to its hard limit, since it holds one
/// pidfd per running child (a service manager's usual soft limit, 1024, would stop a fleet at
/// about a thousand instances). Children get the soft limit back as the launcher inherited
/// it, so that a program still using select() is not handed descriptors it cannot watch.
/// Call once, before any task starts.
void raiseDescriptorLimit();

}  // namespace ovra
