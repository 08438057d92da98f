// The launch run as one event loop. One thread owns every record and every count, and blocks
// only in epoll_wait, on:
// - the stop signals (and SIGCHLD, as process 1), through one signalfd;
// - the run's cancellation, through the RunContext's descriptor;
// - every start in flight, through its child's report pipe and pidfd (process/spawn.h);
// - every running child's end, through the child's pidfd;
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
// re-parented to it: it peeks at each ended child without reaping it, hands a record's own child
// to its record, and reaps the others (sweepOrphans).
//
// A supervisor is a state per record: waiting for its child's end (running; with `mu` held while
// its start is in flight), waiting out the restart delay (waiting), or ended. `wg` counts the
// supervisors not yet ended, `stopWg` the stops not yet returned (a stop waits for a start in
// flight), and `done` is the moment both are zero once the stops have returned.
//
// Every failure of the loop's own calls is acted on: a timer that cannot be armed is replaced by
// epoll_wait's timeout; a child or a start that cannot be watched is looked at on the timer
// instead, and a child whose end cannot be watched is killed and reported with the cause.
#include "run/event_loop.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <unordered_map>

#include "common/log.h"
#include "common/out_of_memory.h"
#include "common/unique_fd.h"
#include "process/kernel_reaping.h"
#include "process/orphans.h"
#include "process/spawn.h"
#include "run/poller.h"
#include "run/signal_source.h"
#include "run/source_keys.h"
#include "run/start_queue.h"
#include "run/supervisor.h"
#include "run/timer_queue.h"

namespace ovra::loop {
namespace {

class Run {
  public:
    Run(const RunContext& ctx, const LaunchPlan& plan, const LaunchSettings& settings,
        Poller poller, UniqueFd signals, SpawnSlots slots)
        : ctx_(ctx),
          plan_(plan),
          settings_(settings),
          poller_(std::move(poller)),
          signals_(std::move(signals)),
          slots_(std::move(slots)),
          supervisors_(plan.size()),
          queue_(plan.size()),
          heldLines_(plan.size()) {
        // A restart or a look per record, and stale restarts and the limit at the shutdown.
        timers_.reserve(2 * plan.size() + 2);
        keys_.reserve(kMaxEvents);
        earlyEnds_.reserve(plan.size());
        if (settings_.reapOrphans) {
            pids_.reserve(plan.size());
        }
    }

    /// A start still in flight when the run ends (only when the loop itself failed) is left to
    /// die with the launcher: its child was killed, and runs on its Spawn until it is gone.
    ~Run() {
        for (Supervisor& s : supervisors_) {
            if (s.spawn) {
                s.spawn->kill();
                (void)s.spawn.release();
            }
        }
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    Status watchSources() {
        if (signals_.valid()) {
            if (Status st = poller_.watch(signals_.get(), kSignals); !st) {
                return st;
            }
        }
        // For one event: readable for good once cancelled, it must not wake the loop again.
        return poller_.watch(ctx_.fd(), kCancelled, true);
    }

    void execute() {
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

  private:
    void turn() {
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
            sweepOrphans();
        }
        serveQueue();
    }

    // ----- sources

    void onSignals() {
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

    void noticeCancel() {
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

    void onTimer() {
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

    // ----- starts

    /// Takes the record's `mu` and begins its start, or queues it while every slot is lent out.
    void beginStart(std::size_t i) {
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
        if (st) {
            st = poller_.watch(s.spawn->pidfd(), i, true);
            s.watched = st.ok();
        }
        if (!st) {
            // Killed before its exec, it counts as started, and ended; the line of its end or of
            // its failed start names the cause.
            unwatchable(i, poller_.lastError());
        }
    }

    /// Whether a start can begin now; with every slot lost, it begins to fail rather than
    /// wait for nothing.
    bool slotFree() const {
        return !Spawn::needsSlot(settings_.startPath) || slots_.available() || slots_.exhausted();
    }

    /// The clients' initial starts begin once every server's has returned, its exec done or its
    /// failure known: a client may connect to a server of the same host as it starts. Among
    /// themselves the servers, and then the clients, exec side by side.
    void beginClientsWhenDue() {
        if (clientsBegun_ || initialReturned_ < servers_) {
            return;
        }
        clientsBegun_ = true;
        for (std::size_t i = servers_; i < plan_.size(); ++i) {
            beginStart(i);
        }
    }

    void serveQueue() {
        while (!queue_.empty() && (slotFree() || ctx_.cancelled())) {
            beginStart(queue_.pop());
        }
    }

    /// A record's pidfd is readable: its start's child, or its running child.
    void childEvent(std::size_t i) {
        if (supervisors_[i].spawn) {
            onStartEvent(i, true);
        } else {
            childEnded(i, true);
        }
    }

    /// A start's report pipe or child is readable, or the start is looked at.
    void onStartEvent(std::size_t i, bool fromChild) {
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
            if (!s.spawn->childReaped()) {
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

    /// The start's outcome: its line is logged, in plan order among the initial starts.
    void startReturned(std::size_t i, Result<SpawnedChild> child) {
        managedProcess& p = *plan_[i];
        std::string line = p.startReturned(std::move(child));
        if (!supervising_) {
            ++initialReturned_;
            heldLines_[i] = std::move(line);
            (void)watch(i);  // reaped at its end, reported later; without a watch, at the sweep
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

    /// Logs the initial starts' lines whose turn has come; once all are out, supervision begins.
    void logInitialLines() {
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

    void restart(std::size_t i) {
        if (ctx_.cancelled()) {
            endSupervisor(i);
            return;
        }
        supervisors_[i].phase = Phase::running;
        beginStart(i);
    }

    // ----- one supervisor

    /// All initial starts have returned: every record gets its supervisor, in plan order.
    void beginSupervision() {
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

    /// The supervisor's wait: for the end of a running child, or at once without one.
    void superviseFrom(std::size_t i) {
        managedProcess& p = *plan_[i];
        supervisors_[i].phase = Phase::running;
        if (!p.running()) {
            ended(i, p.wait());
            return;
        }
        if (Status st = watch(i); !st) {
            unwatchable(i, poller_.lastError());
        }
    }

    /// Puts the child's pidfd in the loop for one event.
    Status watch(std::size_t i) {
        Supervisor& s = supervisors_[i];
        const managedProcess& p = *plan_[i];
        if (s.watched || !p.running()) {
            return {};
        }
        Status st = poller_.rearm(p.cmd->fd(), i);
        s.watched = st.ok();
        return st;
    }

    /// The start in flight or the child cannot be watched: the child is ended, the outcome is
    /// looked for on the timer, and the line that reports it names the cause.
    void unwatchable(std::size_t i, int err) {
        Supervisor& s = supervisors_[i];
        s.failedErrno = err != 0 ? err : EINVAL;
        if (s.spawn) {
            s.spawn->kill();
        } else {
            plan_[i]->kill();
        }
        poll(i);
    }

    /// The child's pidfd is readable (`fromEvent`), or its end was found otherwise. A child's
    /// watch lasts for one event (the pidfd stays readable once the child is reaped, and closing
    /// it with its handle ends the watch), so an event that finds nothing to reap is re-armed.
    void childEnded(std::size_t i, bool fromEvent) {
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

    void rewatch(std::size_t i) {
        if (Status st = watch(i); !st) {
            unwatchable(i, poller_.lastError());
        }
    }

    /// The outcome as reported, with the launcher's own failure that ended the child, if any.
    Status withCause(std::size_t i, Status outcome) {
        Supervisor& s = supervisors_[i];
        if (s.failedErrno == 0) {
            return outcome;
        }
        const int err = std::exchange(s.failedErrno, 0);
        std::string text = Error::wrap("watch child", Error::fromErrno("epoll_ctl", err)).text();
        text += outcome ? "; exited" : "; " + outcome.error().text();
        return Error(std::move(text));
    }

    void poll(std::size_t i) {
        Supervisor& s = supervisors_[i];
        s.polled = true;
        s.due = Clock::now() + kPollInterval;
        timers_.add(s.due, i);
    }

    /// What could not be watched, looked at on the timer.
    void look(std::size_t i) {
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

    void ended(std::size_t i, const Status& outcome) {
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

    void endSupervisor(std::size_t i) {
        supervisors_[i].phase = Phase::ended;
        --wg_;
        checkDone();
    }

    // ----- the shutdown

    void beginShutdown() {
        if (std::exchange(shutdownBegun_, true)) {
            return;
        }
        logLine("shutting down...");
        reaping_.begin();  // no end is reported from here on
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

    /// Every stop has returned: the shutdown's limit runs from now.
    void stopsReturned() {
        stopsReturned_ = true;
        timers_.add(Clock::now() + settings_.shutdownLimit, kShutdownLimit);
        checkDone();
    }

    void checkDone() {
        if (stopsReturned_ && wg_ == 0 && !finished_) {
            logLine("all processes stopped");
            finished_ = true;
        }
    }

    void forceKill() {
        logLine("force killing remaining processes");
        for (const auto& p : plan_) {
            p->kill();
        }
        finished_ = true;
    }

    // ----- orphans, as process 1

    void track(pid_t pid, std::size_t i) {
        if (settings_.reapOrphans && !tryAllocating([&] { pids_.emplace(pid, i); })) {
            // Untracked, the child is reaped as an orphan; its record then finds it reaped.
            logf("%s: cannot track pid %d: out of memory", plan_[i]->name.c_str(),
                 static_cast<int>(pid));
        }
    }

    void forget(pid_t pid) {
        if (settings_.reapOrphans) {
            pids_.erase(pid);
        }
    }

    void sweepOrphans() {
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
    std::unordered_map<pid_t, std::size_t> pids_;  // the records' children, as process 1
    KernelReaping reaping_;                        // the shutdown's, until the run ends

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

Result<std::unique_ptr<Run>> prepare(const RunContext& ctx, const LaunchPlan& plan,
                                     const LaunchSettings& settings) {
    Result<Poller> poller = Poller::create();
    if (!poller) {
        return std::move(poller).takeError();
    }
    Result<UniqueFd> signals = openSignals(settings);
    if (!signals) {
        return std::move(signals).takeError();
    }
    // Before any child: the slots take the lowest descriptor numbers still free.
    Result<SpawnSlots> slots = SpawnSlots::reserve(SpawnSlots::countFor(plan.size()));
    if (!slots) {
        return std::move(slots).takeError();
    }
    std::unique_ptr<Run> run;
    try {
        run = std::make_unique<Run>(ctx, plan, settings, std::move(poller).value(),
                                    std::move(signals).value(), std::move(slots).value());
    } catch (const std::bad_alloc&) {
        return Error::fromErrno("supervisors", ENOMEM);
    }
    if (Status st = run->watchSources(); !st) {
        return std::move(st).takeError();
    }
    return run;
}

}  // namespace
}  // namespace ovra::loop

namespace ovra {

Status runPlan(const RunContext& ctx, const LaunchPlan& processes, const LaunchSettings& settings) {
    if (processes.empty()) {
        logLine("no servers or clients to launch");
        return {};
    }
    Result<std::unique_ptr<loop::Run>> run = loop::prepare(ctx, processes, settings);
    if (!run) {
        return Error::wrap("set up run", std::move(run).takeError());
    }
    run.value()->execute();
    return {};
}

}  // namespace ovra
