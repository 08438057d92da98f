// The calls that reach one child: through its pidfd where the launcher holds one, or by its pid
// where the kernel gives none (Linux before 5.4, or a seccomp filter that refuses the pidfd
// calls). A pid names the child for as long as it is not reaped: the kernel frees a pid only at
// the reap, and only the launcher, its parent, can reap it. So a signal by pid is as safe as one
// through a pidfd as long as every reap goes through the child's own record, which then sends
// nothing more (process_handle.h, spawn.h), and nothing reaps behind it (no SA_NOCLDWAIT, no
// wait for any child that does not hand the end on).
//
// Also the pidfd calls glibc 2.36 leaves rough: its <sys/pidfd.h> lacks C linkage markers for
// C++, and its idtype_t does not name P_PIDFD yet.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

extern "C" {
#include <sys/pidfd.h>
}

namespace ovra {

/// Reaps the child that `pidfd` names, retrying on EINTR; 0, or the errno of the failure. With
/// WNOHANG in `flags`, a child that still runs is left alone and `info.si_pid` stays 0.
inline int reapPidfd(int pidfd, siginfo_t& info, int flags = WEXITED) {
    constexpr auto kPidfdIdType = static_cast<idtype_t>(3);  // the kernel's P_PIDFD
    while (::waitid(kPidfdIdType, static_cast<id_t>(pidfd), &info, flags) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

/// Like reapPidfd, for child `pid`: through `pidfd` when it is one (>= 0), else by the pid.
inline int reapChild(pid_t pid, int pidfd, siginfo_t& info, int flags = WEXITED) {
    if (pidfd >= 0) {
        return reapPidfd(pidfd, info, flags);
    }
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

/// Sends `sig` to child `pid`, through `pidfd` when it is one (>= 0), else by the pid, which
/// the caller has not reaped; 0, or the errno of the failure (ESRCH: it has ended and been
/// reaped, through the pidfd only).
inline int signalChild(pid_t pid, int pidfd, int sig) {
    const int r = pidfd >= 0 ? ::pidfd_send_signal(pidfd, sig, nullptr, 0) : ::kill(pid, sig);
    return r == 0 ? 0 : errno;
}

}  // namespace ovra
