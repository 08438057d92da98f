// One supervisor: its child's end watched through the pidfd (or found by the sweep on the pid
// path), or looked at on the timer when it cannot be; the end reported with its cause, and the
// restart delay.
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "run/run.h"

namespace ovra::loop {

void Run::beginSupervision() {
    supervising_ = true;
    wg_ = plan_.size();
    for (std::size_t i = 0; i < plan_.size(); ++i) {
        if (supervisors_[i].phase != Phase::endedEarly) {
            superviseFrom(i);
        }
    }
    for (EarlyEnd& e : earlyEnds_) {
        ended(e.index, e.outcome);
    }
    earlyEnds_.clear();
    if (cancelNoticed_) {
        beginShutdown();
    }
}

void Run::superviseFrom(std::size_t i) {
    managedProcess& p = *plan_[i];
    supervisors_[i].phase = Phase::running;
    if (!p.running()) {
        ended(i, p.wait());
        return;
    }
    if (p.cmd->endKnown()) {
        childEnded(i, false);  // it ended during its start: no event will tell
        return;
    }
    if (Status st = watch(i); !st) {
        unwatchable(i, poller_.lastError());
    }
}

Status Run::watch(std::size_t i) {
    Supervisor& s = supervisors_[i];
    const managedProcess& p = *plan_[i];
    if (s.watched || !p.running() || p.cmd->fd() < 0) {
        return {};  // on the pid path, its end comes with the sweep
    }
    Status st = poller_.rearm(p.cmd->fd(), i);
    s.watched = st.ok();
    return st;
}

void Run::unwatchable(std::size_t i, int err) {
    Supervisor& s = supervisors_[i];
    s.failedErrno = err != 0 ? err : EINVAL;
    if (s.spawn) {
        s.spawn->kill();
    } else {
        plan_[i]->kill();
    }
    poll(i);
}

void Run::childEnded(std::size_t i, bool fromEvent) {
    managedProcess& p = *plan_[i];
    Supervisor& s = supervisors_[i];
    if (fromEvent) {
        if (!s.watched) {
            return;  // handled earlier in this turn
        }
        s.watched = false;
    }
    if (!p.running()) {
        return;
    }
    std::optional<Status> outcome = p.tryWait();
    if (!outcome) {
        if (!s.watched && !s.polled) {
            rewatch(i);  // still running: not its end after all
        }
        return;
    }
    if (p.running()) {
        poll(i);  // the wait itself failed: tried again shortly
        return;
    }
    s.watched = false;  // a watch still armed fires on the reaped pidfd, and finds nothing
    forget(p.cmd->pid());
    Status reported = withCause(i, std::move(*outcome));
    if (s.phase == Phase::initial) {
        s.phase = Phase::endedEarly;
        earlyEnds_.push_back(EarlyEnd{i, std::move(reported)});  // reserved: never allocates
        return;
    }
    ended(i, reported);
}

void Run::rewatch(std::size_t i) {
    if (Status st = watch(i); !st) {
        unwatchable(i, poller_.lastError());
    }
}

Status Run::withCause(std::size_t i, Status outcome) {
    Supervisor& s = supervisors_[i];
    if (s.failedErrno == 0) {
        return outcome;
    }
    const int err = std::exchange(s.failedErrno, 0);
    std::string text = Error::wrap("watch child", Error::fromErrno("epoll_ctl", err)).text();
    text += outcome ? "; exited" : "; " + outcome.error().text();
    return Error(std::move(text));
}

void Run::poll(std::size_t i) {
    Supervisor& s = supervisors_[i];
    s.polled = true;
    s.due = Clock::now() + kPollInterval;
    timers_.add(s.due, i);
}

void Run::look(std::size_t i) {
    Supervisor& s = supervisors_[i];
    s.polled = false;
    if (s.spawn) {
        onStartEvent(i, false);
        if (s.spawn && !s.polled) {
            poll(i);
        }
        return;
    }
    childEnded(i, false);  // watched again if it still runs
}

void Run::ended(std::size_t i, const Status& outcome) {
    if (ctx_.cancelled()) {
        endSupervisor(i);
        return;
    }
    const managedProcess& p = *plan_[i];
    if (!outcome) {
        logf("%s exited with error: %s, restarting in 15s", p.name.c_str(),
             outcome.error().text().c_str());
    } else {
        logf("%s exited, restarting in 15s", p.name.c_str());
    }
    Supervisor& s = supervisors_[i];
    s.phase = Phase::waiting;
    s.polled = false;
    s.due = Clock::now() + settings_.restartDelay;
    timers_.add(s.due, i);
}

void Run::endSupervisor(std::size_t i) {
    supervisors_[i].phase = Phase::ended;
    --wg_;
    checkDone();
}

}  // namespace ovra::loop
