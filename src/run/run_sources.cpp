// The sources other than the children: the signalfd's signals, the run's cancellation, and the
// timer's due entries.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "run/run.h"
#include "run/source_keys.h"

namespace ovra::loop {

void Run::onSignals() {
    if (!signals_.valid()) {
        return;
    }
    for (;;) {
        signalfd_siginfo si{};
        const ssize_t n = ::read(signals_.get(), &si, sizeof si);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof si)) {
            break;  // none left (EAGAIN)
        }
        if (si.ssi_signo == SIGCHLD) {
            sweepPending_ = true;
        } else {
            ctx_.cancel();  // only the first one counts
        }
    }
    if (ctx_.cancelled()) {
        noticeCancel();
    }
}

void Run::noticeCancel() {
    if (cancelNoticed_) {
        return;
    }
    cancelNoticed_ = true;
    // A child not yet past its exec has nothing to stop gracefully, and its start would
    // hold up the shutdown for as long as the exec stalls.
    for (Supervisor& s : supervisors_) {
        if (s.spawn) {
            s.spawn->kill();
        }
    }
    serveQueue();  // each fails now, as "context canceled"
    if (supervising_) {
        beginShutdown();
    }
}

void Run::onTimer() {
    TimerQueue::Entry e{};
    while (!finished_ && timers_.takeDue(Clock::now(), e)) {
        if (e.key == kShutdownLimit) {
            forceKill();
            return;
        }
        Supervisor& s = supervisors_[e.key];
        if (s.due != e.due) {
            continue;  // it no longer applies
        }
        if (s.polled) {
            look(e.key);
        } else if (s.phase == Phase::waiting) {
            restart(e.key);
        }
    }
}

}  // namespace ovra::loop
