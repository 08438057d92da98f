// The sweep of ended children, where their ends come as SIGCHLD rather than through pidfds: as
// process 1, for the orphans re-parented to it, and on the pid path (StartPath::pidfds false)
// for every child. The records' children are known by pid; the sweep peeks at each ended child
// without reaping it, hands a record's own child to its record, which reaps it and keeps its
// status, and reaps the others.
#include "common/log.h"
#include "process/orphans.h"
#include "run/run.h"

namespace ovra::loop {

void Run::track(pid_t pid, std::size_t i) {
    if (sweepsChildren(settings_) && !pids_.insert(pid, i)) {
        // Cannot be: the table holds a child per record. Untracked, the child would be reaped as
        // an orphan, and its record would find it reaped.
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
    pid_t previous = 0;
    for (pid_t pid = peekEnded(); pid != 0; previous = pid, pid = peekEnded()) {
        const std::optional<std::size_t> found = pids_.find(pid);
        if (!found) {
            (void)reapEnded(pid);  // an orphan, as process 1
            continue;
        }
        const std::size_t i = *found;
        if (pid == previous && !handOver(i, pid)) {
            return;  // it cannot be reaped now; the next SIGCHLD sweeps again
        }
        if (supervisors_[i].spawn) {
            onStartEvent(i, true);  // its child has ended: the start takes its end
        }
        if (!supervisors_[i].spawn) {
            childEnded(i, false);
        }
    }
}

bool Run::handOver(std::size_t i, pid_t pid) {
    // Still there after its record looked: reaped here, and its end handed to the record, so
    // that nothing is sent to its pid any more.
    const std::optional<ChildEnd> end = reapEnded(pid);
    if (!end) {
        return false;
    }
    managedProcess& p = *plan_[i];
    if (supervisors_[i].spawn) {
        supervisors_[i].spawn->takeEnd(*end);
    } else if (p.running()) {
        p.cmd->takeEnd(*end);
    }
    return true;
}

}  // namespace ovra::loop
