// What the kernel under the launcher offers the start path, found out once at start-up, before
// the run: the calls every run needs (the floor), and which of the faster ways to start a child
// this kernel allows (StartPath). Both come from one short-lived probe process
// (process/kernel_probe.h), so that a seccomp filter that kills on a call kills the probe, not
// the launcher.
#pragma once

#include "common/error.h"
#include "process/spawn.h"

namespace ovra {

/// Before Linux 5.16 (upstream "coredump: Limit coredumps to a single thread group"), a process
/// that dumps core kills every process sharing its memory: a child killed by SIGSYS, SIGSEGV,
/// SIGBUS or SIGABRT between its clone and its exec would take the launcher with it. Except
/// where that memory is not dumpable: do_coredump() (fs/coredump.c) returns before it goes near
/// the memory's other users when it is not (the check comes before coredump_wait() and its
/// zap_threads(), in every kernel before 5.16). On a kernel whose release is older than 5.16 this
/// makes the launcher not dumpable (prctl PR_SET_DUMPABLE, Linux 2.3.20), so that its children
/// can share its memory until their exec there too; the probe then tells whether a dump in that
/// memory spares the others (checkKernel). Each child's exec gives it new memory, dumpable again
/// as the kernel's exec always makes it. What it costs, on those kernels only: no core file of
/// the launcher itself, its /proc/PID files owned by root (the directory stays its user's), and
/// ptrace of it needing CAP_SYS_PTRACE, so a process of the same user can neither debug it nor
/// read its memory or descriptors. Its own /proc/self reads still work: the kernel lets a
/// process's own threads into its /proc/self/fd (proc_fd_permission) and its links
/// (ptrace_may_access of its own thread group). Where the call is refused (a seccomp filter),
/// the launcher stays dumpable and the probe finds the dump that takes the others with it: the
/// children get a copy of its memory, as before. Gives whether the launcher is now not
/// dumpable; on 5.16 and later it is left as it is.
bool spareLauncherFromChildDumps();

/// How children can be started and held on this kernel; fails, naming the call, when the
/// kernel lacks, a seccomp filter refuses, or the descriptor limit keeps from working a call
/// that every run needs: the floor's, Linux 3.10 (kernel_support.cpp lists them).
///
/// Of the start path: whether every pidfd call works (the last came in Linux 5.4, waitid with
/// P_PIDFD), else the children are held by pid; whether close_range with CLOSE_RANGE_UNSHARE
/// works (Linux 5.9, and a seccomp filter may refuse it or kill on it); and, on kernels before
/// 5.16, whether a process that dumps core in the launcher's memory, as dumpable as the
/// launcher is (spareLauncherFromChildDumps), takes the other processes sharing it with it.
/// What cannot be found out counts as missing.
Result<StartPath> checkKernel();

}  // namespace ovra
