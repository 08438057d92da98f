/*
 * Adds SA_NOCLDWAIT to SIGCHLD's current disposition and puts the saved one back on destruction.
 */
#include "process/kernel_reaping.h"

namespace ovra {

void KernelReaping::begin() {
    // A second call must not overwrite saved_ with the already changed disposition.
    if (begun_ || ::sigaction(SIGCHLD, nullptr, &saved_) != 0) {
        return;
    }
    struct sigaction reaping = saved_;
    reaping.sa_flags |= SA_NOCLDWAIT;
    begun_ = ::sigaction(SIGCHLD, &reaping, nullptr) == 0;
}

KernelReaping::~KernelReaping() {
    if (begun_) {
        (void)::sigaction(SIGCHLD, &saved_, nullptr);
    }
}

}  // namespace ovra
