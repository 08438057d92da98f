// One supervised instance: its name, its command line and the handle of its current child.
// The launch plan creates records; the run, its supervisors and stop workers drive them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/run_context.h"
#include "process/process_handle.h"

namespace ovra {

struct managedProcess {
    managedProcess(std::string n, std::vector<std::string> line)
        : name(std::move(n)), cmdLine(std::move(line)) {}

    const std::string name;
    /// Program path first, then its arguments. Never empty.
    const std::vector<std::string> cmdLine;
    /// The child of the most recent successful start, or null. Guarded by `mu`.
    std::shared_ptr<ProcessHandle> cmd;
    std::mutex mu;
    /// How children are bound to the run; tests set `Binding::none`.
    Binding binding = Binding::killOnCancel;

    /// Starts a new child bound to `ctx`, holding `mu` throughout; logs the outcome.
    void start(const RunContext& ctx);
    /// Sends SIGTERM to the current child, if one was ever started; logs "stopping ...".
    void stop();
    /// Waits, without holding `mu`, for the current child to end; none at once without one.
    Status wait();
};

}  // namespace ovra
