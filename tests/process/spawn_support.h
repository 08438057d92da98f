// Test support: a start seen through to its outcome, as the run's event loop would, by
// polling its descriptors.
#pragma once

#include <poll.h>

#include <chrono>

#include "process/spawn.h"

namespace ovra::testing_support {

/// Takes `s`'s outcome, polling its descriptors for at most `limit`; nothing when it does not
/// come in time.
inline std::optional<Result<SpawnedChild>> outcomeOf(
    Spawn& s, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::optional<Result<SpawnedChild>> out = s.advance()) {
            return out;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd fds[2] = {{s.reportFd(), POLLIN, 0}, {s.pidfd(), POLLIN, 0}};
        const nfds_t n = s.reportFd() >= 0 ? 2 : 1;
        (void)::poll(n == 2 ? fds : fds + 1, n, static_cast<int>(left.count()));
    }
}

/// Starts `cmdLine` and waits for the start's outcome.
inline Result<SpawnedChild> spawnChild(const std::vector<std::string>& cmdLine,
                                       const std::atomic<bool>* cancelled = nullptr) {
    Result<SpawnSlots> slots = SpawnSlots::reserve(1);
    if (!slots) {
        return std::move(slots).takeError();
    }
    Result<std::unique_ptr<Spawn>> s = Spawn::begin(cmdLine, slots.value(), cancelled);
    if (!s) {
        return std::move(s).takeError();
    }
    std::optional<Result<SpawnedChild>> out = outcomeOf(*s.value());
    if (!out) {
        return Error("start still in flight after 10 s");
    }
    return std::move(*out);
}

}  // namespace ovra::testing_support
