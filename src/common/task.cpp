// Tasks run on detached threads that are kept once their task has returned: a thread whose
// task ended waits, without any timer, for the next task instead of exiting. At the shutdown
// the stop workers thus take over the threads of the supervisors that have just ended, instead
// of each paying for a new thread (its stack mapping, its clone) while the ended ones pay for
// their exit (unmapping their stacks, flushing every CPU's TLB).
#include "common/task.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace ovra {
namespace {

// Tasks only wait, lock, log and spawn: a small stack is plenty. Sanitizers need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = 1024 * 1024;
#else
constexpr std::size_t kStackSize = 128 * 1024;
#endif

// Threads whose task has returned, and the tasks handed to them. Never destroyed: its threads
// outlive main.
struct IdleThreads {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::size_t idle = 0;  // threads waiting in take(); always >= queue.size()

    /// Hands `fn` to an idle thread; false, leaving `fn` alone, when none is left unclaimed.
    bool give(std::function<void()>& fn) {
        std::lock_guard lock(mu);
        if (idle == queue.size()) {
            return false;
        }
        queue.push_back(std::move(fn));
        wake.notify_one();
        return true;
    }

    /// Waits for the next task handed to this thread.
    std::function<void()> take() {
        std::unique_lock lock(mu);
        ++idle;
        wake.wait(lock, [this] { return !queue.empty(); });
        --idle;
        std::function<void()> fn = std::move(queue.front());
        queue.pop_front();
        return fn;
    }
};

IdleThreads& idleThreads() {
    static IdleThreads* t = new IdleThreads;
    return *t;
}

void* runTasks(void* arg) {
    std::unique_ptr<std::function<void()>> first(static_cast<std::function<void()>*>(arg));
    std::function<void()> fn = std::move(*first);
    first.reset();
    for (;;) {
        fn();
        fn = nullptr;  // what the task captured goes now, not when the next one comes
        fn = idleThreads().take();
    }
}

}  // namespace

Status startTask(std::function<void()> fn) {
    if (idleThreads().give(fn)) {
        return {};
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* heapFn = new std::function<void()>(std::move(fn));
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, runTasks, heapFn);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete heapFn;
        return Error::fromErrno("create thread", rc);
    }
    return {};
}

}  // namespace ovra
