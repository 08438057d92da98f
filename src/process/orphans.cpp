#include "process/orphans.h"

#include <sys/wait.h>

#include <cerrno>

namespace ovra {

pid_t peekEnded() {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid;  // 0 when no child has ended
        }
        if (errno != EINTR) {
            return 0;  // ECHILD: no child at all
        }
    }
}

std::optional<ChildEnd> reapEnded(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0) {
            if (info.si_pid == 0) {
                return std::nullopt;  // not ended after all
            }
            return ChildEnd{info.si_code, info.si_status};
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

}  // namespace ovra
