/*
 * Builds the poller with its timerfd already watched, and turns a deadline into the epoll_wait
 * timeout used when that timer cannot be armed.
 */
#include "run/poller.h"

#include "run/source_keys.h"

namespace ovra::loop {

Result<Poller> Poller::create() {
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

int millisecondsUntil(Clock::time_point due) {
    const auto left = due - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // 0.3 ms left gives 1, since 0 would spin until the deadline; a longer wait is capped and
    // computed anew next turn.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

}  // namespace ovra::loop
