// The shutdown's reaping, left to the kernel. Once the stops begin, no end is reported any
// more, so no exit status is needed: with SA_NOCLDWAIT on SIGCHLD the kernel releases each
// child as it ends, on the ending child's own CPU, instead of the loop releasing every child
// in turn with its waitid. Waits then find the ended child gone (ECHILD), and no zombie is
// left. SA_NOCLDWAIT is POSIX and in every Linux the launcher supports; it changes nothing
// else about SIGCHLD (its handler stays as it was, and as process 1 it is still queued to the
// loop's signalfd while blocked).
#pragma once

#include <signal.h>

namespace ovra {

class KernelReaping {
  public:
    KernelReaping() = default;
    /// Gives SIGCHLD back its disposition as it was before begin().
    ~KernelReaping();
    KernelReaping(const KernelReaping&) = delete;
    KernelReaping& operator=(const KernelReaping&) = delete;

    /// From now on the kernel reaps every child as it ends. Children that ended before stay
    /// to be reaped by their waits. Without it (the call refused), the waits reap as before.
    void begin();

  private:
    bool begun_ = false;
    struct sigaction saved_ {};
};

}  // namespace ovra
