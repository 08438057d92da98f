// The keys the loop's sources are watched under in epoll, and the keys of the timers that are
// not a record's. A child's key is its record's position in the plan.
#pragma once

#include <cstdint>

namespace ovra::loop {

// Keys of the sources other than the children, whose key is their record's position.
constexpr std::uint64_t kSignals = ~std::uint64_t{0};
constexpr std::uint64_t kCancelled = kSignals - 1;
constexpr std::uint64_t kTimer = kSignals - 2;
// The key of the shutdown's limit among the timers; the others are record positions.
constexpr std::uint64_t kShutdownLimit = kSignals - 3;
// A start in flight's report pipe, under the record's position. Its child's pidfd is watched
// under the position alone from the start on: the same watch serves the running child.
constexpr std::uint64_t kStartReport = std::uint64_t{1} << 62;
constexpr std::uint64_t kIndexMask = kStartReport - 1;

}  // namespace ovra::loop
