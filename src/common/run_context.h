// The cancellation token of one run. Copies share one state: cancelling any copy cancels all,
// and a copy kept by a task stays valid however long that task outlives the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace ovra {

class RunContext {
  public:
    RunContext();

    /// Marks the run cancelled and wakes every waiter; later calls do nothing.
    void cancel() const;
    bool cancelled() const;
    /// The token that stop callbacks bind to (see ProcessHandle).
    std::stop_token token() const;

    /// Blocks until the run is cancelled.
    void waitCancelled() const;
    /// Blocks until the run is cancelled or `d` has passed on the monotonic clock, whichever
    /// comes first. Returns true when cancelled.
    bool waitFor(std::chrono::steady_clock::duration d) const;

  private:
    struct State {
        std::stop_source source;
        std::mutex mu;
        std::condition_variable_any cv;
    };
    std::shared_ptr<State> s_;
};

}  // namespace ovra
