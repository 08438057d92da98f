// As process 1: the records' children by pid, and the sweep that hands each ended child to its
// record and reaps every other.
#include "common/log.h"
#include "common/out_of_memory.h"
#include "process/orphans.h"
#include "run/run.h"

namespace ovra::loop {

void Run::track(pid_t pid, std::size_t i) {
    if (settings_.reapOrphans && !tryAllocating([&] { pids_.emplace(pid, i); })) {
        // Untracked, the child is reaped as an orphan; its record then finds it reaped.
        logf("%s: cannot track pid %d: out of memory", plan_[i]->name.c_str(),
             static_cast<int>(pid));
    }
}

void Run::forget(pid_t pid) {
    if (settings_.reapOrphans) {
        pids_.erase(pid);
    }
}

void Run::sweepOrphans() {
    sweepPending_ = false;
    pid_t previous = 0;
    for (pid_t pid = peekEnded(); pid != 0; previous = pid, pid = peekEnded()) {
        auto it = pids_.find(pid);
        if (it == pids_.end() || pid == previous) {
            // Not one of ours; or ours, and still there after its record looked: reaped
            // here, its record then finds it reaped.
            reapEnded(pid);
            continue;
        }
        const std::size_t i = it->second;
        if (supervisors_[i].spawn) {
            onStartEvent(i, true);  // its child has ended: the start takes its end
        }
        if (!supervisors_[i].spawn) {
            childEnded(i, false);
        }
    }
}

}  // namespace ovra::loop
