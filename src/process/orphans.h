// Ended children found without a pidfd. As a container's process 1 the launcher inherits every
// orphan of the container, and must reap them or they stay zombies for good; on the pid path
// (process/pidfd.h) its own children's ends are found this way too. These calls look without
// reaping, so that each of the launcher's own children is reaped by its record, which keeps its
// exit status; they reap only what they are told to.
#pragma once

#include <sys/types.h>

#include <optional>

#include "process/spawn.h"

namespace ovra {

/// The pid of an ended child of this process, left unreaped; 0 when there is none. The kernel
/// walks the children in the order they were created for it, stopping at the first that ended.
pid_t peekEnded();

/// Reaps the ended child `pid`: how it ended, or nothing when it could not be reaped.
std::optional<ChildEnd> reapEnded(pid_t pid);

}  // namespace ovra
