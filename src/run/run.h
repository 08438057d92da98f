// The launch run as one event loop. One thread owns every record and every count, and blocks
// only in epoll_wait, on:
// - the stop signals (and SIGCHLD, as process 1 and on the pid path), through one signalfd;
// - the run's cancellation, through the RunContext's descriptor;
// - every start in flight, through its child's report pipe and pidfd (process/spawn.h);
// - every running child's end, through the child's pidfd (or SIGCHLD on the pid path);
// - every restart delay and the shutdown's limit, through one timerfd (TimerQueue).
//
// Starts do not wait for execs. The loop clones each child and goes on; the child reports on its
// pipe, and the loop takes the outcome when it comes, so an exec that stalls holds up only its
// own instance. Each start in flight holds one of a few low descriptor slots until its child has
// left the launcher's descriptor table, which takes the child one system call; a start that
// finds every slot lent out waits in a queue, in order, for the next slot that comes back.
// Nothing here needs a thread: a system that refuses new tasks fails the starts, each logged and
// retried, while the run goes on.
//
// The initial starts all begin at once, in plan order, and their children exec side by side;
// their lines are logged in plan order, each once the starts before it have returned, and
// supervision begins once all have. Before that, a child that ends is reaped at once, so that it
// does not linger as a zombie, but its end is reported only once supervision has begun
// (endedEarly).
//
// Children are watched and reaped through their pidfds rather than by one reaper calling
// waitid(P_ALL): a pidfd names one process for good, so a signal sent through it after the reap
// fails instead of reaching whoever reused the pid. From the shutdown on, when no end is
// reported any more, the kernel reaps each child as it ends (process/kernel_reaping.h), and
// its pidfd's event only ends its supervisor. As process 1 the loop also reaps the orphans
// re-parented to it: on SIGCHLD it reaps each ended child, and hands the end of a record's own
// child to its record (sweepEnded).
//
// Where the kernel gives no pidfds (the pid path, StartPath::pidfds false), the same sweep finds
// every child's end, and each child is held by its pid: its record reaps it, or learns of its
// reap in the same step, and sends nothing from then on, so no signal reaches a pid that
// another process took (process/pidfd.h).
// The shutdown's kernel reaping is off there, since a child the kernel reaps would leave its
// record sending to its pid.
//
// A supervisor is a state per record: waiting for its child's end (running; with `mu` held while
// its start is in flight), waiting out the restart delay (waiting), or ended. `wg` counts the
// supervisors not yet ended, `stopWg` the stops not yet returned (a stop waits for a start in
// flight), and `done` is the moment both are zero once the stops have returned.
//
// Every failure of the loop's own calls is acted on: a timer that cannot be armed is replaced by
// epoll_wait's timeout; a child or a start that cannot be watched is looked at on the timer
// instead, and a child whose end cannot be watched is killed and reported with the cause.
//
// The member functions are grouped by concern: the loop's turn (run_loop.cpp), the sources
// (run_sources.cpp), the starts and their order (run_starts.cpp), one supervisor
// (run_supervisor.cpp), the shutdown (run_shutdown.cpp), and the sweep of ended children as
// process 1 and on the pid path (run_sweep.cpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/run_context.h"
#include "common/unique_fd.h"
#include "config/launch_plan.h"
#include "process/kernel_reaping.h"
#include "process/spawn.h"
#include "run/event_loop.h"
#include "run/pid_table.h"
#include "run/poller.h"
#include "run/start_queue.h"
#include "run/supervisor.h"
#include "run/timer_queue.h"

namespace ovra::loop {

class Run {
  public:
    Run(const RunContext& ctx, const LaunchPlan& plan, const LaunchSettings& settings,
        Poller poller, UniqueFd signals, SpawnSlots slots);
    /// A start still in flight when the run ends (only when the loop itself failed) is left to
    /// die with the launcher: its child was killed, and runs on its Spawn until it is gone.
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    Status watchSources();
    void execute();

  private:
    // ----- the loop's turn (run_loop.cpp)

    void turn();

    // ----- sources (run_sources.cpp)

    void onSignals();
    void noticeCancel();
    void onTimer();

    // ----- starts (run_starts.cpp)

    /// Takes the record's `mu` and begins its start, or queues it while every slot is lent out.
    void beginStart(std::size_t i);
    /// Whether a start can begin now; with every slot lost, it begins to fail rather than
    /// wait for nothing.
    bool slotFree() const;
    /// The clients' initial starts begin once every server's has returned, its exec done or its
    /// failure known: a client may connect to a server of the same host as it starts. Among
    /// themselves the servers, and then the clients, exec side by side.
    void beginClientsWhenDue();
    void serveQueue();
    /// A record's pidfd is readable: its start's child, or its running child.
    void childEvent(std::size_t i);
    /// A start's report pipe or child is readable, or the start is looked at.
    void onStartEvent(std::size_t i, bool fromChild);
    /// The start's outcome: its line is logged, in plan order among the initial starts.
    void startReturned(std::size_t i, Result<SpawnedChild> child);
    /// Logs the initial starts' lines whose turn has come; once all are out, supervision begins.
    void logInitialLines();
    void restart(std::size_t i);

    // ----- one supervisor (run_supervisor.cpp)

    /// All initial starts have returned: every record gets its supervisor, in plan order.
    void beginSupervision();
    /// The supervisor's wait: for the end of a running child, or at once without one.
    void superviseFrom(std::size_t i);
    /// Puts the child's pidfd in the loop for one event.
    Status watch(std::size_t i);
    /// The start in flight or the child cannot be watched: the child is ended, the outcome is
    /// looked for on the timer, and the line that reports it names the cause.
    void unwatchable(std::size_t i, int err);
    /// The child's pidfd is readable (`fromEvent`), or its end was found otherwise. A child's
    /// watch lasts for one event (the pidfd stays readable once the child is reaped, and closing
    /// it with its handle ends the watch), so an event that finds nothing to reap is re-armed.
    void childEnded(std::size_t i, bool fromEvent);
    void rewatch(std::size_t i);
    /// The outcome as reported, with the launcher's own failure that ended the child, if any.
    Status withCause(std::size_t i, Status outcome);
    void poll(std::size_t i);
    /// What could not be watched, looked at on the timer.
    void look(std::size_t i);
    void ended(std::size_t i, const Status& outcome);
    void endSupervisor(std::size_t i);

    // ----- the shutdown (run_shutdown.cpp)

    void beginShutdown();
    /// Every stop has returned: the shutdown's limit runs from now.
    void stopsReturned();
    void checkDone();
    void forceKill();

    // ----- the sweep of ended children, as process 1 and on the pid path (run_sweep.cpp)

    void track(pid_t pid, std::size_t i);
    void forget(pid_t pid);
    void sweepEnded();
    /// Gives record `i` the end of its child, reaped by the sweep.
    void handOver(std::size_t i, ChildEnd end);

    const RunContext& ctx_;
    const LaunchPlan& plan_;
    const LaunchSettings& settings_;
    Poller poller_;
    UniqueFd signals_;
    SpawnSlots slots_;
    std::vector<Supervisor> supervisors_;
    StartQueue queue_;
    std::vector<std::string> heldLines_;  // the initial starts' lines not yet logged
    TimerQueue timers_;
    std::vector<std::uint64_t> keys_;
    std::vector<EarlyEnd> earlyEnds_;
    PidTable pids_;          // the records' children, when the sweep finds their ends
    KernelReaping reaping_;  // the shutdown's, until the run ends

    std::size_t nextInitialLine_ = 0;
    std::size_t servers_ = 0;          // the plan's first records, started before the clients
    std::size_t initialReturned_ = 0;  // initial starts returned
    bool clientsBegun_ = false;
    std::size_t wg_ = 0;
    std::size_t stopWg_ = 0;
    bool supervising_ = false;  // every initial start has returned
    bool cancelNoticed_ = false;
    bool shutdownBegun_ = false;
    bool stopsReturned_ = false;
    bool finished_ = false;
    bool sweepPending_ = false;
    bool timerFailing_ = false;
};

}  // namespace ovra::loop
