#include "common/task.h"

#include <pthread.h>

#include <memory>

namespace ovra {
namespace {

// Tasks only wait, lock, log and spawn: a small stack is plenty. Sanitizers need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = 1024 * 1024;
#else
constexpr std::size_t kStackSize = 128 * 1024;
#endif

void* runTask(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

}  // namespace

Status startTask(std::function<void()> fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* heapFn = new std::function<void()>(std::move(fn));
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, runTask, heapFn);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete heapFn;
        return Error::fromErrno("create thread", rc);
    }
    return std::nullopt;
}

}  // namespace ovra
