#include "common/run_context.h"

namespace ovra {

RunContext::RunContext() : s_(std::make_shared<State>()) {}

void RunContext::cancel() const {
    s_->source.request_stop();
}

bool RunContext::cancelled() const {
    return s_->source.stop_requested();
}

std::stop_token RunContext::token() const {
    return s_->source.get_token();
}

void RunContext::waitCancelled() const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, s_->source.get_token(), [] { return false; });
}

bool RunContext::waitFor(std::chrono::steady_clock::duration d) const {
    std::unique_lock lock(s_->mu);
    // condition_variable_any waits against steady_clock; the stop token wakes it on cancel.
    s_->cv.wait_for(lock, s_->source.get_token(), d, [] { return false; });
    return cancelled();
}

}  // namespace ovra
