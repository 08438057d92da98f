// Ended processes that are children of the launcher without being its own: as a container's
// process 1 it inherits every orphan of the container, and must reap them or they stay zombies
// for good. Its own children are reaped through their pidfds only, so that no supervisor ever
// loses an exit status: these calls look without reaping, and reap only what they are told to.
#pragma once

#include <sys/types.h>

namespace ovra {

/// The pid of an ended child of this process, left unreaped; 0 when there is none.
pid_t peekEnded();

/// Reaps the ended child `pid`.
void reapEnded(pid_t pid);

}  // namespace ovra
