// What the kernel under the launcher offers the start path, found out once at start-up, before
// the run: the calls every run needs (the floor), and which of the faster ways to start a child
// this kernel allows (StartPath). Both come from one short-lived probe process
// (process/kernel_probe.h), so that a seccomp filter that kills on a call kills the probe, not
// the launcher.
#pragma once

#include "common/error.h"
#include "process/spawn.h"

namespace ovra {

/// How children can be started on this kernel; fails, naming the call, when the kernel lacks, a
/// seccomp filter refuses, or the descriptor limit keeps from working a call that every run
/// needs: the pidfd calls, the last of which came in Linux 5.4 (waitid with P_PIDFD).
///
/// Of the start path: whether close_range with CLOSE_RANGE_UNSHARE works (Linux 5.9, and a
/// seccomp filter may refuse it or kill on it), and, on kernels before 5.16, whether a process
/// that dumps core takes the other processes sharing its memory with it. What cannot be found
/// out counts as missing.
Result<StartPath> checkKernel();

}  // namespace ovra
