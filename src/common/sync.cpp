/*
 * Blocks threads on a mutex-guarded count or flag; a zero count holds nobody, so add() must come
 * before the wait it should delay.
 */
#include "common/sync.h"

namespace ovra {

void WaitGroup::add(std::size_t n) {
    std::lock_guard lock(mu_);
    count_ += n;
}

void WaitGroup::done() {
    std::lock_guard lock(mu_);
    // An extra done() leaves zero alone instead of wrapping the unsigned count; after add(2), the
    // second done() notifies.
    if (count_ > 0 && --count_ == 0) {
        cv_.notify_all();
    }
}

void WaitGroup::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::waitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return count_ == 0; });
}

void OneShot::fire() {
    std::lock_guard lock(mu_);
    // Never reset, so a later waitFor() returns true at once.
    fired_ = true;
    cv_.notify_all();
}

bool OneShot::fired() {
    std::lock_guard lock(mu_);
    return fired_;
}

bool OneShot::waitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    // libstdc++ measures wait_for against steady_clock (pthread_cond_clockwait).
    return cv_.wait_for(lock, d, [this] { return fired_; });
}

}  // namespace ovra
