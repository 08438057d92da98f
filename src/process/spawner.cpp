/*
 * Hands process starts to one detached thread and collects their outcomes through two bounded
 * queues. A request goes into a ring, the thread takes the oldest and spawns it, and the outcome
 * lands in `done`, where an eventfd tells the caller to collect it. `mu` guards both queues and
 * the stop flag; the spawn at hand has its own lock in `watch`, and the two are never held
 * together here. Handle and thread share this state by shared_ptr, so the last to let go frees it.
 */
#include "process/spawner.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>

#include "process/pidfd.h"

namespace ovra {

struct Spawner::Shared {
    struct Request {
        std::size_t id;
        const std::vector<std::string>* cmdLine;
    };

    RunContext ctx;
    UniqueFd ready;  // eventfd: done is not empty
    std::mutex mu;
    std::condition_variable wake;
    std::vector<Request> requests;  // a ring of `capacity` slots
    std::size_t head = 0, queued = 0;
    std::vector<Done> done;
    bool stopping = false;
    SpawnWatch watch;  // the spawn at hand

    explicit Shared(RunContext c) : ctx(std::move(c)) { watch.cancelled = &ctx.flag(); }

    void threadMain();
    bool nextRequest(Request& r);
    void finish(std::size_t id, Result<SpawnedChild> child);
};

namespace {

// The clone runs on this thread's stack (spawn.cpp): the child's stack and the argument vector.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = 2 * 1024 * 1024;
#else
constexpr std::size_t kStackSize = 256 * 1024;
#endif

void notify(int eventFd) {
    const std::uint64_t one = 1;
    while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace

void* Spawner::threadMain(void* shared) {
    // The heap-held pointer only carries ownership across pthread_create; the local one keeps the
    // state alive after the Spawner is gone.
    auto* owned = static_cast<std::shared_ptr<Shared>*>(shared);
    std::shared_ptr<Shared> s = std::move(*owned);
    delete owned;
    s->threadMain();
    return nullptr;
}

bool Spawner::Shared::nextRequest(Request& r) {
    std::unique_lock lock(mu);
    wake.wait(lock, [this] { return queued > 0 || stopping; });
    // Stopping wins over queued work: requests still in the ring are dropped and leave no entry in
    // `done`.
    if (stopping) {
        return false;
    }
    r = requests[head];
    head = (head + 1) % requests.size();
    --queued;
    return true;
}

// The child stays known by its pid throughout: first through the watch, then through `done`.
void Spawner::Shared::finish(std::size_t id, Result<SpawnedChild> child) {
    {
        std::lock_guard lock(mu);
        const bool wasEmpty = done.empty();
        done.push_back(Done{id, std::move(child)});  // reserved: never allocates
        // One wake per change from empty to filled is enough, since takeDone() takes the whole
        // list at once.
        if (wasEmpty) {
            notify(ready.get());
        }
    }
    // Cleared only after the push, so owns(), which looks here first and in `done` second, cannot
    // miss a pid on its way between them.
    std::lock_guard lock(watch.mu);
    watch.pid = 0;
}

void Spawner::Shared::threadMain() {
    Request r{};
    while (nextRequest(r)) {
        if (ctx.cancelled()) {
            finish(r.id, Error("context canceled"));
            continue;
        }
        // Runs without `mu`, so request() and takeDone() do not block while an exec stalls.
        finish(r.id, spawnChild(*r.cmdLine, &watch));
    }
}

Result<std::unique_ptr<Spawner>> Spawner::start(const RunContext& ctx, std::size_t capacity) {
    std::shared_ptr<Shared> s;
    std::unique_ptr<Spawner> spawner;
    try {
        s = std::make_shared<Shared>(ctx);
        // At least one slot, because the ring's positions are taken modulo its size.
        s->requests.resize(capacity > 0 ? capacity : 1);
        s->done.reserve(capacity);
        spawner.reset(new Spawner(s));
    } catch (const std::bad_alloc&) {
        return Error::fromErrno("spawner", ENOMEM);
    }
    s->ready.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s->ready.valid()) {
        return Error::fromErrno("eventfd", errno);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The thread frees this copy once it runs; if it was never created, the error path below does.
    auto* arg = new (std::nothrow) std::shared_ptr<Shared>(s);
    pthread_t tid;
    const int rc = arg == nullptr ? ENOMEM : pthread_create(&tid, &attr, threadMain, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return Error::fromErrno("create thread", rc);
    }
    return spawner;
}

Spawner::~Spawner() {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
    s_->wake.notify_one();
}

void Spawner::request(std::size_t id, const std::vector<std::string>& cmdLine) {
    std::lock_guard lock(s_->mu);
    // With 3 slots, head 2 and 2 queued, the tail is 4 % 3 = 1. Fullness is not checked: the
    // caller must keep within `capacity`.
    const std::size_t tail = (s_->head + s_->queued) % s_->requests.size();
    s_->requests[tail] = Shared::Request{id, &cmdLine};
    ++s_->queued;
    s_->wake.notify_one();
}

int Spawner::fd() const {
    return s_->ready.get();
}

void Spawner::takeDone(std::vector<Done>& out) {
    out.clear();
    std::uint64_t count = 0;
    // Cleared before the swap: the other way round, an outcome finished in between would lose its
    // wake. This order costs at most a wake that finds nothing.
    while (::read(s_->ready.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(s_->mu);
    // The caller's vector becomes the next `done`, so finish() appends without allocating only if
    // its capacity suffices.
    out.swap(s_->done);
}

void Spawner::killStalled() {
    SpawnWatch& w = s_->watch;
    std::lock_guard lock(w.mu);
    // While `live`, the clone has not returned, so the pidfd it stored is still open.
    const int pidfd = __atomic_load_n(&w.pidfd, __ATOMIC_ACQUIRE);
    if (w.live && pidfd >= 0) {
        ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
    }
}

bool Spawner::owns(pid_t pid) {
    {
        std::lock_guard lock(s_->watch.mu);
        if (__atomic_load_n(&s_->watch.pid, __ATOMIC_ACQUIRE) == pid) {
            return true;
        }
    }
    std::lock_guard lock(s_->mu);
    for (const Done& d : s_->done) {
        if (d.child && d.child.value().pid == pid) {
            return true;
        }
    }
    return false;
}

}  // namespace ovra
