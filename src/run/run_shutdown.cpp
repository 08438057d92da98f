// The shutdown: every stop begun at once, the limit from the moment all have returned, and the
// SIGKILL sweep at the limit.
#include <utility>

#include "common/log.h"
#include "run/run.h"
#include "run/source_keys.h"

namespace ovra::loop {

void Run::beginShutdown() {
    if (std::exchange(shutdownBegun_, true)) {
        return;
    }
    logLine("shutting down...");
    if (settings_.startPath.pidfds) {
        reaping_.begin();  // no end is reported from here on; by pid, every child is its record's
    }
    for (std::size_t i = 0; i < plan_.size(); ++i) {
        if (supervisors_[i].phase == Phase::waiting) {
            endSupervisor(i);
        }
    }
    stopWg_ = plan_.size();
    for (const auto& p : plan_) {
        if (p->stop()) {
            --stopWg_;
        }
    }
    if (stopWg_ == 0) {
        stopsReturned();
    }
}

void Run::stopsReturned() {
    stopsReturned_ = true;
    timers_.add(Clock::now() + settings_.shutdownLimit, kShutdownLimit);
    checkDone();
}

void Run::checkDone() {
    if (stopsReturned_ && wg_ == 0 && !finished_) {
        logLine("all processes stopped");
        finished_ = true;
    }
}

void Run::forceKill() {
    logLine("force killing remaining processes");
    for (const auto& p : plan_) {
        p->kill();
    }
    finished_ = true;
}

}  // namespace ovra::loop
