// The starts: each begun at once or queued for a descriptor slot, servers before clients among
// the initial ones, and each outcome taken when its child reports, logged in plan order among
// the initial starts.
#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "run/run.h"
#include "run/source_keys.h"

namespace ovra::loop {

void Run::beginStart(std::size_t i) {
    if (!slotFree() && !ctx_.cancelled()) {
        queue_.push(i);
        return;
    }
    Supervisor& s = supervisors_[i];
    Result<std::unique_ptr<Spawn>> spawn = plan_[i]->start(ctx_, slots_, settings_.startPath);
    if (!spawn) {
        startReturned(i, std::move(spawn).takeError());
        return;
    }
    s.spawn = std::move(spawn).value();
    track(s.spawn->pid(), i);
    Status st = poller_.watch(s.spawn->reportFd(), kStartReport | i);
    if (st && s.spawn->pidfd() >= 0) {  // on the pid path, its end comes with the sweep
        st = poller_.watch(s.spawn->pidfd(), i, true);
        s.watched = st.ok();
    }
    if (!st) {
        // Killed before its exec, it counts as started, and ended; the line of its end or of
        // its failed start names the cause.
        unwatchable(i, poller_.lastError());
    }
}

bool Run::slotFree() const {
    return !Spawn::needsSlot(settings_.startPath) || slots_.available() || slots_.exhausted();
}

void Run::beginClientsWhenDue() {
    if (clientsBegun_ || initialReturned_ < servers_) {
        return;
    }
    clientsBegun_ = true;
    for (std::size_t i = servers_; i < plan_.size(); ++i) {
        beginStart(i);
    }
}

void Run::serveQueue() {
    while (!queue_.empty() && (slotFree() || ctx_.cancelled())) {
        beginStart(queue_.pop());
    }
}

void Run::childEvent(std::size_t i) {
    if (supervisors_[i].spawn) {
        onStartEvent(i, true);
    } else {
        childEnded(i, true);
    }
}

void Run::onStartEvent(std::size_t i, bool fromChild) {
    Supervisor& s = supervisors_[i];
    if (!s.spawn) {
        return;  // handled earlier in this turn
    }
    if (fromChild) {
        s.watched = false;  // its watch lasted for this one event
    }
    std::optional<Result<SpawnedChild>> outcome = s.spawn->advance();
    if (!outcome) {
        if (!fromChild) {
            return;
        }
        // A child reaped here waits only for its pipe's end of file, which its watch brings;
        // its pidfd stays readable and must not be armed again.
        s.spawn->reapIfEnded();
        if (!s.spawn->childReaped() && s.spawn->pidfd() >= 0) {
            s.watched = poller_.rearm(s.spawn->pidfd(), i).ok();
            if (!s.watched) {
                poll(i);
            }
        }
        return;
    }
    if (!*outcome) {
        s.watched = false;       // its pidfd is closed, and its watch with it
        forget(s.spawn->pid());  // reaped by its spawn
        if (s.failedErrno != 0) {
            *outcome = withCause(i, Status(std::move(*outcome).takeError())).takeError();
        }
    }
    s.spawn.reset();
    startReturned(i, std::move(*outcome));
}

void Run::startReturned(std::size_t i, Result<SpawnedChild> child) {
    managedProcess& p = *plan_[i];
    std::string line = p.startReturned(std::move(child));
    if (!supervising_) {
        ++initialReturned_;
        heldLines_[i] = std::move(line);
        if (p.running() && p.cmd->endKnown()) {
            childEnded(i, false);  // it ended during its start: reported later
        } else {
            (void)watch(i);  // reaped at its end, reported later; without a watch, at the sweep
        }
        logInitialLines();
        return;
    }
    logLine(line);
    const bool stopRan = p.stopIfWaiting();
    superviseFrom(i);
    if (stopRan && --stopWg_ == 0) {
        stopsReturned();
    }
}

void Run::logInitialLines() {
    while (nextInitialLine_ < plan_.size() && !heldLines_[nextInitialLine_].empty()) {
        logLine(heldLines_[nextInitialLine_]);
        std::string().swap(heldLines_[nextInitialLine_]);
        ++nextInitialLine_;
    }
    if (nextInitialLine_ == plan_.size()) {
        std::vector<std::string>().swap(heldLines_);
        beginSupervision();
    }
}

void Run::restart(std::size_t i) {
    if (ctx_.cancelled()) {
        endSupervisor(i);
        return;
    }
    supervisors_[i].phase = Phase::running;
    beginStart(i);
}

}  // namespace ovra::loop
