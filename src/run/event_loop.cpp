// The launch run as one event loop. One thread owns every record and every count, and blocks
// only in epoll_wait, on:
// - the stop signals (and SIGCHLD, as process 1), through one signalfd;
// - the run's cancellation, through the RunContext's descriptor;
// - the spawner's finished starts, through its descriptor;
// - every running child's end, through the child's pidfd;
// - every restart delay and the shutdown's limit, through one timerfd (TimerQueue).
//
// Children are watched and reaped through their pidfds rather than by one reaper calling
// waitid(P_ALL): a pidfd names one process for good, so a signal sent through it after the reap
// fails instead of reaching whoever reused the pid, and the spawner can reap a child whose exec
// failed without racing the loop. As process 1 the loop also reaps the orphans re-parented to
// it: it peeks at each ended child without reaping it, and reaps only those that are neither a
// record's child nor one the spawner has not handed over yet (sweepOrphans).
//
// A supervisor is a state per record: waiting for its child's end (running), waiting out the
// restart delay (waiting), waiting for its start (starting), or ended. Before supervision begins
// (the initial starts), a child that ends is reaped at once, so that it does not linger as a
// zombie, but its end is reported only once every initial start has returned (endedEarly). `wg`
// counts the supervisors not yet ended, `stopWg` the stops not yet returned (a stop waits for a
// start in flight), and `done` is the moment both are zero once the stops have returned.
#include "run/event_loop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <unordered_map>

#include "common/log.h"
#include "common/unique_fd.h"
#include "process/orphans.h"
#include "process/spawner.h"
#include "run/timer_queue.h"

namespace ovra {
namespace {

// Keys of the sources other than the children, whose key is their record's position.
constexpr std::uint64_t kSignals = ~std::uint64_t{0};
constexpr std::uint64_t kCancelled = kSignals - 1;
constexpr std::uint64_t kSpawned = kSignals - 2;
constexpr std::uint64_t kTimer = kSignals - 3;
// The key of the shutdown's limit among the timers; the others are record positions.
constexpr std::uint64_t kShutdownLimit = kSignals - 4;
constexpr int kMaxEvents = 256;

/// epoll, and the one timerfd armed for the earliest deadline.
class Poller {
  public:
    static Result<Poller> create() {
        Poller p;
        p.epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!p.epoll_.valid()) {
            return Error::fromErrno("epoll_create1", errno);
        }
        p.timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        if (!p.timer_.valid()) {
            return Error::fromErrno("timerfd_create", errno);
        }
        if (Status st = p.watch(p.timer_.get(), kTimer); !st) {
            return std::move(st).takeError();
        }
        return p;
    }

    /// Watches `fd` until unwatched or closed; with `once`, only until its first event, after
    /// which rearm() watches it for one more.
    Status watch(int fd, std::uint64_t key, bool once = false) {
        return control(EPOLL_CTL_ADD, fd, key, once);
    }
    Status rearm(int fd, std::uint64_t key) { return control(EPOLL_CTL_MOD, fd, key, true); }

    void unwatch(int fd) { (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

    /// Arms the timer for the earliest deadline of `timers`, or disarms it without one.
    void arm(const TimerQueue& timers) {
        const Clock::time_point due = timers.empty() ? Clock::time_point{} : timers.earliest();
        if (due == armed_) {
            return;
        }
        itimerspec when{};
        if (!timers.empty()) {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch())
                    .count();
            // An absolute time of zero would disarm the timer instead of firing it.
            when.it_value.tv_sec = ns / 1000000000;
            when.it_value.tv_nsec = ns > 0 ? ns % 1000000000 : 1;
        }
        (void)::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
        armed_ = due;
    }

    /// Clears the timer's expiry count once it has fired.
    void timerFired() {
        std::uint64_t expirations = 0;
        (void)::read(timer_.get(), &expirations, sizeof expirations);
        armed_ = Clock::time_point{};
    }

    /// Blocks until at least one source is ready, then gives their keys.
    Status wait(std::vector<std::uint64_t>& keys) {
        epoll_event events[kMaxEvents];
        int n;
        while ((n = ::epoll_wait(epoll_.get(), events, kMaxEvents, -1)) < 0) {
            if (errno != EINTR) {
                return Error::fromErrno("epoll_wait", errno);
            }
        }
        keys.clear();
        for (int i = 0; i < n; ++i) {
            keys.push_back(events[i].data.u64);  // reserved for kMaxEvents
        }
        return {};
    }

  private:
    Status control(int op, int fd, std::uint64_t key, bool once) {
        epoll_event ev{};
        ev.events = EPOLLIN | (once ? EPOLLONESHOT : 0u);
        ev.data.u64 = key;
        if (::epoll_ctl(epoll_.get(), op, fd, &ev) != 0) {
            return Error::fromErrno("epoll_ctl", errno);
        }
        return {};
    }

    UniqueFd epoll_;
    UniqueFd timer_;
    Clock::time_point armed_{};
};

/// A signalfd for `signals`, plus SIGCHLD when orphans are reaped; invalid when both are none.
Result<UniqueFd> openSignals(const LaunchSettings& settings) {
    if (settings.stopSignals.empty() && !settings.reapOrphans) {
        return UniqueFd();
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : settings.stopSignals) {
        sigaddset(&set, sig);
    }
    if (settings.reapOrphans) {
        sigaddset(&set, SIGCHLD);
    }
    UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd.valid()) {
        return Error::fromErrno("signalfd", errno);
    }
    return fd;
}

enum class Phase : std::uint8_t { initial, endedEarly, starting, running, waiting, ended };

struct Supervisor {
    Phase phase = Phase::initial;
    bool watched = false;     // its child's pidfd is in the loop
    Clock::time_point due{};  // of the restart, while waiting
};

/// The end of a child during the initial starts, reported once they have all returned.
struct EarlyEnd {
    std::size_t index;
    Status outcome;
};

class Run {
  public:
    Run(const RunContext& ctx, const LaunchPlan& plan, const LaunchSettings& settings,
        Poller poller, UniqueFd signals, std::unique_ptr<Spawner> spawner)
        : ctx_(ctx),
          plan_(plan),
          settings_(settings),
          poller_(std::move(poller)),
          signals_(std::move(signals)),
          spawner_(std::move(spawner)),
          supervisors_(plan.size()) {
        timers_.reserve(plan.size() + 1);
        keys_.reserve(kMaxEvents);
        done_.reserve(plan.size());
        earlyEnds_.reserve(plan.size());
        if (settings_.reapOrphans) {
            pids_.reserve(plan.size());
        }
    }

    Status watchSources() {
        if (signals_.valid()) {
            if (Status st = poller_.watch(signals_.get(), kSignals); !st) {
                return st;
            }
        }
        if (Status st = poller_.watch(ctx_.fd(), kCancelled); !st) {
            return st;
        }
        return poller_.watch(spawner_->fd(), kSpawned);
    }

    void execute() {
        initialStarts_ = plan_.size();
        onSignals();  // those that came while the configuration loaded
        if (ctx_.cancelled()) {
            noticeCancel();
        }
        for (std::size_t i = 0; i < plan_.size(); ++i) {
            plan_[i]->start(*spawner_, i);
        }
        while (!finished_) {
            turn();
        }
    }

  private:
    void turn() {
        poller_.arm(timers_);
        if (Status st = poller_.wait(keys_); !st) {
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
        for (std::uint64_t key : keys_) {
            if (finished_) {
                return;
            }
            if (key == kSpawned) {
                onSpawned();
            } else if (key == kTimer) {
                onTimer();
            } else if (key < plan_.size()) {
                childEnded(key);
            }
        }
        if (sweepPending_ && !finished_) {
            sweepOrphans();
        }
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
        poller_.unwatch(ctx_.fd());
        // A child not yet past its exec has nothing to stop gracefully, and its start would
        // hold up the shutdown for as long as the exec stalls.
        spawner_->killStalled();
        if (initialStarts_ == 0) {
            beginShutdown();
        }
    }

    void onSpawned() {
        spawner_->takeDone(done_);
        for (Spawner::Done& d : done_) {
            const std::size_t i = d.id;
            const pid_t pid = d.child ? d.child.value().pid : 0;
            const bool stopRan = plan_[i]->startReturned(std::move(d.child));
            if (pid != 0 && settings_.reapOrphans) {
                pids_.emplace(pid, i);
            }
            if (initialStarts_ > 0) {
                watch(i);  // reaped at its end, reported later
                if (--initialStarts_ == 0) {
                    beginSupervision();
                }
            } else {
                superviseFrom(i);
            }
            if (stopRan && --stopWg_ == 0) {
                stopsReturned();
            }
        }
        done_.clear();
    }

    void onTimer() {
        poller_.timerFired();
        TimerQueue::Entry e{};
        while (!finished_ && timers_.takeDue(Clock::now(), e)) {
            if (e.key == kShutdownLimit) {
                forceKill();
                return;
            }
            Supervisor& s = supervisors_[e.key];
            if (s.phase != Phase::waiting || s.due != e.due) {
                continue;  // its supervisor ended meanwhile
            }
            if (ctx_.cancelled()) {
                endSupervisor(e.key);
                continue;
            }
            s.phase = Phase::starting;
            plan_[e.key]->start(*spawner_, e.key);
        }
    }

    /// The child's pidfd is readable, or its end was found by the orphan sweep. A child's watch
    /// lasts for one event (the pidfd stays readable once the child is reaped, and closing it
    /// with its handle ends the watch), so an event that finds nothing to reap is re-armed.
    void childEnded(std::size_t i) {
        managedProcess& p = *plan_[i];
        Supervisor& s = supervisors_[i];
        if (!s.watched || !p.running()) {
            return;  // handled earlier in this turn
        }
        std::optional<Status> outcome = p.tryWait();
        if (!outcome) {
            (void)poller_.rearm(p.cmd->fd(), i);  // still running: not its end after all
            return;
        }
        s.watched = false;
        if (settings_.reapOrphans) {
            pids_.erase(p.cmd->pid());
        }
        if (s.phase == Phase::initial) {
            s.phase = Phase::endedEarly;
            earlyEnds_.push_back(EarlyEnd{i, std::move(*outcome)});  // reserved: never allocates
            return;
        }
        ended(i, std::move(*outcome));
    }

    /// Puts the child's pidfd in the loop; false when the system refuses.
    bool watch(std::size_t i) {
        Supervisor& s = supervisors_[i];
        const managedProcess& p = *plan_[i];
        if (!s.watched && p.running()) {
            s.watched = poller_.watch(p.cmd->fd(), i, true).ok();
        }
        return s.watched;
    }

    // ----- one supervisor

    /// All initial starts have returned: every record gets its supervisor, in plan order.
    void beginSupervision() {
        wg_ = plan_.size();
        for (std::size_t i = 0; i < plan_.size(); ++i) {
            if (supervisors_[i].phase != Phase::endedEarly) {
                superviseFrom(i);
            }
        }
        for (EarlyEnd& e : earlyEnds_) {
            ended(e.index, std::move(e.outcome));
        }
        earlyEnds_.clear();
        if (cancelNoticed_) {
            beginShutdown();
        }
    }

    /// The supervisor's wait: for the end of a running child, or at once without one.
    void superviseFrom(std::size_t i) {
        managedProcess& p = *plan_[i];
        if (!p.running()) {
            ended(i, p.wait());
            return;
        }
        supervisors_[i].phase = Phase::running;
        if (!watch(i)) {
            // Its end could not be watched: end the child, and report that as its end.
            p.kill();
            ended(i, p.wait());
        }
    }

    void ended(std::size_t i, Status outcome) {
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
        logLine("shutting down...");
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

    void sweepOrphans() {
        sweepPending_ = false;
        pid_t previous = 0;
        for (pid_t pid = peekEnded(); pid != 0; previous = pid, pid = peekEnded()) {
            if (pid == previous) {
                reapEnded(pid);  // still there after its record took it: not one of ours after all
                continue;
            }
            if (auto it = pids_.find(pid); it != pids_.end()) {
                if (!supervisors_[it->second].watched) {
                    sweepPending_ = true;  // its record is not watching it yet: retried later
                    return;
                }
                childEnded(it->second);
                continue;
            }
            if (spawner_->owns(pid)) {
                sweepPending_ = true;  // its record takes it with the spawner's next answer
                return;
            }
            reapEnded(pid);
        }
    }

    const RunContext& ctx_;
    const LaunchPlan& plan_;
    const LaunchSettings& settings_;
    Poller poller_;
    UniqueFd signals_;
    std::unique_ptr<Spawner> spawner_;
    std::vector<Supervisor> supervisors_;
    TimerQueue timers_;
    std::vector<std::uint64_t> keys_;
    std::vector<Spawner::Done> done_;
    std::vector<EarlyEnd> earlyEnds_;
    std::unordered_map<pid_t, std::size_t> pids_;  // the records' children, as process 1

    std::size_t initialStarts_ = 0;  // initial starts not yet returned
    std::size_t wg_ = 0;
    std::size_t stopWg_ = 0;
    bool cancelNoticed_ = false;
    bool stopsReturned_ = false;
    bool finished_ = false;
    bool sweepPending_ = false;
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
    Result<std::unique_ptr<Spawner>> spawner = Spawner::start(ctx, plan.size());
    if (!spawner) {
        return Error::wrap("start spawner", std::move(spawner).takeError());
    }
    std::unique_ptr<Run> run;
    try {
        run = std::make_unique<Run>(ctx, plan, settings, std::move(poller).value(),
                                    std::move(signals).value(), std::move(spawner).value());
    } catch (const std::bad_alloc&) {
        return Error::fromErrno("supervisors", ENOMEM);
    }
    if (Status st = run->watchSources(); !st) {
        return std::move(st).takeError();
    }
    return run;
}

}  // namespace

Status runPlan(const RunContext& ctx, const LaunchPlan& processes, const LaunchSettings& settings) {
    if (processes.empty()) {
        logLine("no servers or clients to launch");
        return {};
    }
    Result<std::unique_ptr<Run>> run = prepare(ctx, processes, settings);
    if (!run) {
        return Error::wrap("set up run", std::move(run).takeError());
    }
    run.value()->execute();
    return {};
}

}  // namespace ovra
