/*
 * Pairs an atomic flag with an eventfd, so that one cancellation both shows to threads that read
 * the flag and wakes a loop that polls the descriptor.
 */
#include "common/run_context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace ovra {

Result<RunContext> RunContext::create() {
    UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event.valid()) {
        return Error::fromErrno("eventfd", errno);
    }
    try {
        auto state = std::make_shared<State>();
        state->event = std::move(event);
        return RunContext(std::move(state));
    } catch (const std::bad_alloc&) {
        return Error::fromErrno("run context", ENOMEM);
    }
}

void RunContext::cancel() const {
    // Only the first caller gets past the exchange, and the flag is already true when the
    // descriptor turns readable.
    if (s_->cancelled.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    const std::uint64_t one = 1;
    // Non-blocking, and written once: it cannot fill the counter.
    while (::write(s_->event.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace ovra
