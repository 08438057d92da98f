// Ended children found without a pidfd. As a container's process 1 the launcher inherits every
// orphan of the container, and must reap them or they stay zombies for good; on the pid path
// (process/pidfd.h) its own children's ends are found this way too. The sweep reaps whatever
// has ended, and hands the end of each of the launcher's own children to its record, which
// keeps its exit status.
#pragma once

#include <sys/types.h>

#include <optional>

#include "process/spawn.h"

namespace ovra {

/// A child reaped by the sweep, and how it ended.
struct ReapedChild {
    pid_t pid;
    ChildEnd end;
};

/// Reaps one ended child of this process, if any has ended. The kernel walks the children in
/// the order they were created for it, to the first that ended: one walk per reap, as any wait
/// costs on kernels before 5.x, where even a wait for one pid walks the list to it.
std::optional<ReapedChild> reapAnyEnded();

}  // namespace ovra
