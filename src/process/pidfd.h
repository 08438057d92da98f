// The pidfd calls glibc 2.36 leaves rough: its <sys/pidfd.h> lacks C linkage markers for C++,
// and its idtype_t does not name P_PIDFD yet.
#pragma once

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

}  // namespace ovra
