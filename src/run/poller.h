// The loop's one place of waiting: epoll over every source, and the one timerfd armed for the
// earliest deadline of the TimerQueue. A failed watch keeps its errno for the line that reports
// what it cost.
#pragma once

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"
#include "run/timer_queue.h"

namespace ovra::loop {

constexpr int kMaxEvents = 256;

/// epoll, and the one timerfd armed for the earliest deadline.
class Poller {
  public:
    static Result<Poller> create();

    /// Watches `fd` until it is closed; with `once`, only until its first event, after
    /// which rearm() watches it for one more.
    Status watch(int fd, std::uint64_t key, bool once = false) {
        return control(EPOLL_CTL_ADD, fd, key, once);
    }
    /// Watches `fd` for one more event under `key`, whether or not it is watched already.
    Status rearm(int fd, std::uint64_t key) {
        Status st = control(EPOLL_CTL_MOD, fd, key, true);
        if (!st && lastError_ == ENOENT) {
            return watch(fd, key, true);
        }
        return st;
    }

    /// The errno of the last watch that failed.
    int lastError() const { return lastError_; }

    /// Arms the timer for the earliest deadline of `timers`, or disarms it without one. On
    /// failure the timer is not taken as armed: the next call tries again.
    Status arm(const TimerQueue& timers) {
        const Clock::time_point due = timers.empty() ? Clock::time_point{} : timers.earliest();
        if (due == armed_) {
            return {};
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
        if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
            armed_ = Clock::time_point::min();
            return Error::fromErrno("timerfd_settime", errno);
        }
        armed_ = due;
        return {};
    }

    /// Clears the timer's expiry count once it has fired.
    void timerFired() {
        std::uint64_t expirations = 0;
        (void)::read(timer_.get(), &expirations, sizeof expirations);
        armed_ = Clock::time_point{};
    }

    /// Blocks until at least one source is ready, or `timeoutMs` has passed (-1: no limit),
    /// then gives their keys.
    Status wait(std::vector<std::uint64_t>& keys, int timeoutMs) {
        epoll_event events[kMaxEvents];
        int n;
        while ((n = ::epoll_wait(epoll_.get(), events, kMaxEvents, timeoutMs)) < 0) {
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
            lastError_ = errno;
            return Error::fromErrno("epoll_ctl", lastError_);
        }
        return {};
    }

    UniqueFd epoll_;
    UniqueFd timer_;
    Clock::time_point armed_{};
    int lastError_ = 0;
};

/// The milliseconds from now until `due`, rounded up: epoll_wait's timeout in place of the timer.
int millisecondsUntil(Clock::time_point due);

}  // namespace ovra::loop
