/*
 * Polls all children with one non-blocking waitid, giving a pid and its end, or nothing.
 */
#include "process/orphans.h"

#include <sys/wait.h>

#include <cerrno>

namespace ovra {

std::optional<ReapedChild> reapAnyEnded() {
    for (;;) {
        // Zeroed because waitid also returns 0 while every child still runs, and si_pid then stays
        // 0.
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0) {
            if (info.si_pid == 0) {
                return std::nullopt;  // none has ended
            }
            return ReapedChild{info.si_pid, ChildEnd{info.si_code, info.si_status}};
        }
        if (errno != EINTR) {
            return std::nullopt;  // ECHILD: no child at all
        }
    }
}

}  // namespace ovra
