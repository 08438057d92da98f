// Behaviour directives of a stand-in companion, read from its instance file's text by a plain
// substring scan: "exitAfterMs", "exitStatus", "killSelf", "ignoreTerm", "termLingerMs",
// "stderrLines", "orphanMs", "dropDeathSignal", "allocateMiB" and "allocateAfterMs".
#pragma once

#include <optional>
#include <string_view>

namespace standin {

struct Directives {
    /// End on its own this many milliseconds after the start.
    std::optional<long long> exitAfterMs;
    /// Status of an end on its own.
    int exitStatus = 0;
    /// End on its own by raising this signal instead of exiting.
    std::optional<int> killSelf;
    /// SIGTERM is ignored; only SIGKILL ends the stand-in then.
    bool ignoreTerm = false;
    /// After SIGTERM, go on this many milliseconds before ending, as a server closing its
    /// connections would.
    long long termLingerMs = 0;
    /// Lines written to standard error at the start, each in one write of its own.
    long long stderrLines = 0;
    /// At the start, leave a process behind that lives this many milliseconds: a grandchild
    /// whose parent has ended, so that it is re-parented to the nearest reaper (process 1 of
    /// the stand-in's PID namespace) and stays a zombie there unless that process reaps it.
    std::optional<long long> orphanMs;
    /// At the start, clear the parent-death signal that the launcher asked for, as the kernel
    /// does for a process that execs a set-user-ID, set-group-ID or file-capability program or
    /// changes its credentials (a server that binds a low port and drops its privileges): such
    /// an instance outlives a killed launcher unless a service manager or the end of its PID
    /// namespace ends it.
    bool dropDeathSignal = false;
    /// Once started (its record written), allocate this many MiB and write to every page of
    /// them, so that all of it is resident and charged to the stand-in's memory cgroup: an
    /// instance that grows past a memory limit. The memory is held until the end; an end on its
    /// own is timed from when the allocation is done.
    std::optional<long long> allocateMiB;
    /// Wait this many milliseconds after the start before the allocation (SIGTERM still ends
    /// the stand-in in the meantime).
    long long allocateAfterMs = 0;

    bool endsOnItsOwn() const { return exitAfterMs.has_value() || killSelf.has_value(); }
};

/// The directives found anywhere in `text`; a malformed or absent one keeps its default.
Directives parseDirectives(std::string_view text);

}  // namespace standin
