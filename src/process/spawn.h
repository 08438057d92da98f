// Starting one child: a vfork-style clone that shares the launcher's memory and descriptor
// table until the child execs, and hands back the child's pidfd atomically with its creation.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace ovra {

struct SpawnedChild {
    pid_t pid;
    UniqueFd pidfd;
};

/// Execs `cmdLine[0]` (used verbatim, no search path) with `cmdLine` as its argument vector and
/// the launcher's environment and working directory. The child gets standard input from
/// /dev/null, standard output and error shared with the launcher, no other descriptor, an empty
/// signal mask, and the default action for every signal whose disposition the launcher took
/// over or had a handler for. Fails without leaving a child behind, also when the exec fails.
Result<SpawnedChild> spawnChild(const std::vector<std::string>& cmdLine);

/// Raises the launcher's soft limit on open descriptors to its hard limit, since it holds one
/// pidfd per running child (a service manager's usual soft limit, 1024, would stop a fleet at
/// about a thousand instances). Children get the soft limit back as the launcher inherited
/// it, so that a program still using select() is not handed descriptors it cannot watch.
/// Call once, before any task starts.
void raiseDescriptorLimit();

}  // namespace ovra
