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

void reapEnded(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) < 0 &&
           errno == EINTR) {
    }
}

}  // namespace ovra
