// The sweep of ended children, where their ends come as SIGCHLD rather than through pidfds: as
// process 1, for the orphans re-parented to it, and on the pid path (StartPath::pidfds false)
// for every child. The records' children are known by pid; the sweep reaps each ended child
// and hands the end of a record's own child to its record, in the same step, so that the
// record keeps its status and sends nothing to its pid any more.
#include "common/log.h"
#include "process/orphans.h"
#include "run/run.h"

namespace ovra::loop {

void Run::track(pid_t pid, std::size_t i) {
    if (sweepsChildren(settings_) && !pids_.insert(pid, i)) {
        // Cannot be: the table holds a child per record. Untracked, the child would be reaped as
        // an orphan, and its record would never learn of its end.
        logf("%s: cannot track pid %d", plan_[i]->name.c_str(), static_cast<int>(pid));
    }
}

void Run::forget(pid_t pid) {
    if (sweepsChildren(settings_)) {
        pids_.erase(pid);
    }
}

void Run::sweepEnded() {
    sweepPending_ = false;
    while (const std::optional<ReapedChild> child = reapAnyEnded()) {
        const std::optional<std::size_t> found = pids_.find(child->pid);
        if (!found) {
            continue;  // an orphan, as process 1: reaped, nothing more to it
        }
        const std::size_t i = *found;
        handOver(i, child->end);
        if (supervisors_[i].spawn) {
            onStartEvent(i, true);  // its child has ended: the start takes its end
        }
        if (!supervisors_[i].spawn) {
            childEnded(i, false);
        }
    }
}

void Run::handOver(std::size_t i, ChildEnd end) {
    managedProcess& p = *plan_[i];
    if (supervisors_[i].spawn) {
        supervisors_[i].spawn->takeEnd(end);
    } else if (p.running()) {
        p.cmd->takeEnd(end);
    }
}

}  // namespace ovra::loop
