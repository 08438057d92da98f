// Completion counters and one-shot signals shared between the launcher's tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ovra {

/// Counts tasks still running; wait() returns once the count is back at zero.
class WaitGroup {
  public:
    void add(std::size_t n = 1);
    /// Lowers the count by one; the last one wakes every waiter.
    void done();
    void wait();
    /// Like wait(), but gives up after `d` on the monotonic clock; true when the count is zero.
    bool waitFor(std::chrono::steady_clock::duration d);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t count_ = 0;
};

/// A signal fired at most once; waiters see it from then on.
class OneShot {
  public:
    void fire();
    bool fired();
    /// Blocks until fired or until `d` has passed on the monotonic clock; true when fired.
    bool waitFor(std::chrono::steady_clock::duration d);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool fired_ = false;
};

}  // namespace ovra
