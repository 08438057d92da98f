/*
 * Opens the signalfd for the loop, or succeeds with an invalid descriptor, which the loop skips.
 */
#include "run/signal_source.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>

namespace ovra::loop {

Result<UniqueFd> openSignals(const LaunchSettings& settings) {
    if (settings.stopSignals.empty() && !sweepsChildren(settings)) {
        return UniqueFd();
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : settings.stopSignals) {
        sigaddset(&set, sig);
    }
    if (sweepsChildren(settings)) {
        sigaddset(&set, SIGCHLD);
    }
    // The signals must be blocked beforehand to queue here; nonblocking, since onSignals reads
    // until none is left.
    UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd.valid()) {
        return Error::fromErrno("signalfd", errno);
    }
    return fd;
}

}  // namespace ovra::loop
