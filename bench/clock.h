// The benchmark's one clock: the monotonic clock in nanoseconds, which the launcher's delays run
// on too, read the same way by every benchmark program.
#pragma once

#include <time.h>

inline long long monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
