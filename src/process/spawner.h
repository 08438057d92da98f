// The spawner: one thread, started once for the whole run, that makes every child. A clone
// suspends the thread that makes it until the child has executed its program, so a start whose
// exec stalls (its program on a file system that stopped answering) holds up only the starts
// queued behind it, never the run's event loop. And since a child's parent-death signal follows
// the thread that spawned it, every child stays bound to a thread that lives as long as the run.
//
// The loop hands it requests and takes back what they gave, woken through fd(). At most one
// request per record is outstanding, so both queues are sized once, at the start.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/run_context.h"
#include "common/unique_fd.h"
#include "process/spawn.h"

namespace ovra {

class Spawner {
  public:
    struct Done {
        std::size_t id;
        Result<SpawnedChild> child;
    };

    /// Starts the thread. `capacity` bounds the requests outstanding at any time. A request
    /// taken once `ctx` is cancelled fails with "context canceled" and creates no child.
    static Result<std::unique_ptr<Spawner>> start(const RunContext& ctx, std::size_t capacity);
    /// Lets the thread go once it has finished the spawn at hand; never waits for it.
    ~Spawner();
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    /// Queues the start of `cmdLine`, which must outlive the request, under `id`.
    void request(std::size_t id, const std::vector<std::string>& cmdLine);
    /// Readable while finished requests wait to be taken.
    int fd() const;
    /// Moves the finished requests, oldest first, into `out` (emptied first).
    void takeDone(std::vector<Done>& out);
    /// Kills the child of the spawn at hand, if it exists and has not yet executed its program:
    /// a cancelled run has nothing to stop gracefully there, and must not wait on a stalled exec.
    void killStalled();
    /// Whether `pid` is a child this spawner made that has not been taken yet.
    bool owns(pid_t pid);

  private:
    struct Shared;
    static void* threadMain(void* shared);
    explicit Spawner(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    std::shared_ptr<Shared> s_;
};

}  // namespace ovra
