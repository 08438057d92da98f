// A supervisor's state, one per record, and a child's end held back during the initial starts;
// the loop moves each record through its phases.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "process/spawn.h"
#include "run/timer_queue.h"

namespace ovra::loop {

// How often what cannot be watched is looked at instead.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

enum class Phase : std::uint8_t { initial, endedEarly, running, waiting, ended };

struct Supervisor {
    Phase phase = Phase::initial;
    bool watched = false;          // its child's pidfd is armed in the loop
    bool polled = false;           // what it waits for could not be watched: looked at on the timer
    int failedErrno = 0;           // of the watch that failed, for the line that reports its end
    Clock::time_point due{};       // of the restart while waiting, of the next look while polled
    std::unique_ptr<Spawn> spawn;  // the start in flight
};

/// The end of a child during the initial starts, reported once they have all returned.
struct EarlyEnd {
    std::size_t index;
    Status outcome;
};

}  // namespace ovra::loop
