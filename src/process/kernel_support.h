// What the kernel under the launcher offers the start path, found out once at start-up, before
// the run: the calls every run needs (the floor), and which of the faster ways to start a child
// this kernel allows (StartPath).
#pragma once

#include "common/error.h"
#include "process/spawn.h"

namespace ovra {

/// Fails, naming the call, when the kernel lacks or a seccomp filter refuses a call that every
/// run needs: the pidfd calls, the last of which came in Linux 5.4 (waitid with P_PIDFD).
Status checkKernelFloor();

/// How children can be started on this kernel. Runs one short-lived probe process: whether
/// close_range with CLOSE_RANGE_UNSHARE works (Linux 5.9, and a seccomp filter may refuse it or
/// kill on it), and, on kernels before 5.16, whether a process that dumps core takes the other
/// processes sharing its memory with it. What cannot be found out counts as missing.
StartPath probeStartPath();

}  // namespace ovra
