// The cancellation token of one run. Copies share one state: cancelling any copy cancels all.
// Any thread may cancel; the run's event loop learns of it through a descriptor that becomes
// readable at the cancellation, and a child that has not yet executed its program reads the
// flag itself.
#pragma once

#include <atomic>
#include <memory>

#include "common/error.h"
#include "common/unique_fd.h"

namespace ovra {

class RunContext {
  public:
    /// An uncancelled context. Fails when the system refuses its descriptor.
    static Result<RunContext> create();

    /// Marks the run cancelled and makes fd() readable; later calls do nothing.
    void cancel() const;
    bool cancelled() const { return s_->cancelled.load(std::memory_order_acquire); }

    /// Readable (for good) once the run is cancelled; never read by its users.
    int fd() const { return s_->event.get(); }
    /// The flag itself, for code that may call nothing (a child before its exec).
    const std::atomic<bool>& flag() const { return s_->cancelled; }

  private:
    struct State {
        std::atomic<bool> cancelled{false};
        UniqueFd event;
    };
    explicit RunContext(std::shared_ptr<State> s) : s_(std::move(s)) {}

    std::shared_ptr<State> s_;
};

}  // namespace ovra
