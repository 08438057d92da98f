// Deadlines on the monotonic clock, earliest first: every restart delay and the shutdown's
// limit share one timer descriptor, armed for the earliest deadline only, so that a thousand
// restarts due cost one wake-up, not a thousand. An entry that no longer applies is not removed;
// whoever takes it checks that it still does.
#pragma once

#include <chrono>
#include <cstdint>
#include <queue>
#include <vector>

namespace ovra {

using Clock = std::chrono::steady_clock;

class TimerQueue {
  public:
    struct Entry {
        Clock::time_point due;
        std::uint64_t key;
        bool operator>(const Entry& o) const { return due > o.due; }
    };

    /// Room for `n` entries, so that adding them later never allocates.
    void reserve(std::size_t n) {
        std::vector<Entry> storage;
        storage.reserve(n);
        heap_ = Heap(std::greater<Entry>(), std::move(storage));
    }
    void add(Clock::time_point due, std::uint64_t key) { heap_.push(Entry{due, key}); }
    bool empty() const { return heap_.empty(); }
    /// The earliest deadline; only when not empty.
    Clock::time_point earliest() const { return heap_.top().due; }
    /// Takes the earliest entry if it is due at `now`.
    bool takeDue(Clock::time_point now, Entry& out) {
        if (heap_.empty() || heap_.top().due > now) {
            return false;
        }
        out = heap_.top();
        heap_.pop();
        return true;
    }

  private:
    using Heap = std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>>;
    Heap heap_;
};

}  // namespace ovra
