// The loop's life: the Run built on its sources, and each turn: one wait in epoll_wait, then
// every ready source handed to its part, the stop signals first.
#include <utility>

#include "common/log.h"
#include "run/run.h"
#include "run/source_keys.h"

namespace ovra::loop {

Run::Run(const RunContext& ctx, const LaunchPlan& plan, const LaunchSettings& settings,
         Poller poller, UniqueFd signals, SpawnSlots slots)
    : ctx_(ctx),
      plan_(plan),
      settings_(settings),
      poller_(std::move(poller)),
      signals_(std::move(signals)),
      slots_(std::move(slots)),
      supervisors_(plan.size()),
      queue_(plan.size()),
      heldLines_(plan.size()),
      pids_(sweepsChildren(settings) ? plan.size() : 0) {
    // A restart or a look per record, and stale restarts and the limit at the shutdown.
    timers_.reserve(2 * plan.size() + 2);
    keys_.reserve(kMaxEvents);
    earlyEnds_.reserve(plan.size());
}

Run::~Run() {
    for (Supervisor& s : supervisors_) {
        if (s.spawn) {
            s.spawn->kill();
            (void)s.spawn.release();
        }
    }
}

Status Run::watchSources() {
    if (signals_.valid()) {
        if (Status st = poller_.watch(signals_.get(), kSignals); !st) {
            return st;
        }
    }
    // For one event: readable for good once cancelled, it must not wake the loop again.
    return poller_.watch(ctx_.fd(), kCancelled, true);
}

void Run::execute() {
    onSignals();  // those that came while the configuration loaded
    if (ctx_.cancelled()) {
        noticeCancel();
    }
    servers_ = serverCount(plan_);
    for (std::size_t i = 0; i < servers_; ++i) {
        beginStart(i);
    }
    while (!finished_) {
        turn();
    }
}

void Run::turn() {
    beginClientsWhenDue();
    int timeout = -1;
    if (Status armed = poller_.arm(timers_); !armed) {
        if (!timerFailing_) {
            logf("event loop: %s: timing by epoll_wait instead", armed.error().text().c_str());
        }
        timerFailing_ = true;
        timeout = timers_.empty() ? -1 : millisecondsUntil(timers_.earliest());
    } else {
        timerFailing_ = false;
    }
    if (Status st = poller_.wait(keys_, timeout); !st) {
        logf("event loop: %s", st.error().text().c_str());
        forceKill();
        return;
    }
    // The stop signals first: an end that comes with them is part of the shutdown.
    for (std::uint64_t key : keys_) {
        if (key == kSignals) {
            onSignals();
        } else if (key == kCancelled) {
            noticeCancel();
        }
    }
    bool timerDue = timerFailing_;
    for (std::uint64_t key : keys_) {
        if (finished_) {
            return;
        }
        if (key == kTimer) {
            poller_.timerFired();
            timerDue = true;
        } else if (key >= kShutdownLimit) {
            continue;  // handled above
        } else if ((key & kStartReport) != 0) {
            onStartEvent(key & kIndexMask, false);
        } else if (key < plan_.size()) {
            childEvent(key);
        }
    }
    if (timerDue && !finished_) {
        onTimer();
    }
    if (sweepPending_ && !finished_) {
        sweepEnded();
    }
    serveQueue();
}

}  // namespace ovra::loop
