// The layer over the operating system's process facility: one started child, held through a
// pidfd so that waiting and signalling can never reach a process that reused its pid.
//
// A child is started with its argument zero set to the program path, standard input on
// /dev/null, standard output and error shared with the launcher, no other descriptor, an empty
// signal mask and the default action for every signal the launcher takes over.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/run_context.h"
#include "common/unique_fd.h"

namespace ovra {

/// Whether cancelling the run context kills the child. `none` is a seam for tests that need a
/// child to outlive the cancellation; the launcher always binds.
enum class Binding { killOnCancel, none };

class ProcessHandle {
  public:
    /// Starts `cmdLine[0]` (an absolute path, no search) with `cmdLine` as its argument vector,
    /// bound to `ctx`: cancelling `ctx` sends the child SIGKILL at once. Fails without creating
    /// a child when `ctx` is already cancelled ("context canceled").
    static Result<std::shared_ptr<ProcessHandle>> start(const std::vector<std::string>& cmdLine,
                                                        const RunContext& ctx,
                                                        Binding binding = Binding::killOnCancel);

    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    pid_t pid() const { return pid_; }

    /// Waits for the child to end and reaps it: none for exit status 0, else "exit status N" or
    /// "signal: NAME". Only the first call waits; later ones fail at once.
    Status wait();

    /// Sends `sig` to the child. Fails, sending nothing, once the child has been reaped.
    /// Safe to call while another task is inside wait().
    Status signal(int sig);

  private:
    ProcessHandle(pid_t pid, UniqueFd pidfd);

    pid_t pid_;
    UniqueFd pidfd_;
    std::atomic<bool> waitCalled_{false};

    struct KillChild {
        int pidfd;
        void operator()() const noexcept;
    };
    // Declared last so that it is unregistered before the pidfd it uses is closed.
    std::optional<std::stop_callback<KillChild>> killOnCancel_;
};

/// The description of a wait status as ProcessHandle::wait reports it: "exit status N" or
/// "signal: NAME" (exposed for tests).
std::string describeExit(int code, int status);

}  // namespace ovra
