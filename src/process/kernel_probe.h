// The start-up probe: one short-lived process, a plain copy of the launcher, that tries the
// calls the launcher's start-up check asks about, so that a seccomp filter that kills on one of
// them kills the probe, not the launcher. It reports on a pipe before and after each call,
// which tells the launcher where it ended when it is killed (process/kernel_support.h says what
// the answers mean).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ovra {

/// The probe's calls, in the order it makes them. It stops after the first floor call that
/// fails, and leaves the pidfd calls after the first of them that fails.
enum class ProbeStep : std::uint8_t {
    // The floor: calls every run makes, newer than the oldest kernels glibc runs on.
    epollCreate1,   // epoll_create1 (Linux 2.6.27)
    timerfdCreate,  // timerfd_create (2.6.25)
    signalfd4,      // signalfd4 (2.6.27)
    eventfd2,       // eventfd2 (2.6.27)
    // The pidfds, all or none (StartPath::pidfds).
    pidfdOpen,        // pidfd_open on itself (Linux 5.3)
    pidfdSendSignal,  // pidfd_send_signal of signal 0 to itself (5.1)
    waitidPidfd,      // waitid(P_PIDFD) on itself, which finds no child (5.4)
    clonePidfd,       // clone with CLONE_PIDFD gives a pidfd (5.2; ignored before, no error)
    // The start path.
    closeRange,  // close_range(~0, ~0, CLOSE_RANGE_UNSHARE) (5.9)
    coreDump,    // a child of its memory dies of SIGSYS (before 5.16 only)
};
inline constexpr std::size_t kProbeSteps = 10;

/// What the probe reported of one step.
struct ProbeStepReport {
    bool begun = false;  // the probe came to the call
    bool ended = false;  // the probe lived on after it
    /// When ended: 0 when the call did what the launcher needs, else its errno. For coreDump, 0
    /// when the probe lived on after its child's dump.
    int err = 0;
};

struct ProbeRun {
    /// What kept the probe from running ("pipe2", "clone", or nullptr when it ran), and its
    /// errno; the steps are then not begun.
    const char* failedCall = nullptr;
    int failedErr = 0;
    std::array<ProbeStepReport, kProbeSteps> steps{};
    /// The probe gave no end of file within its limit and was killed.
    bool timedOut = false;
    /// The probe's wait status (waitpid's), when it ran.
    int status = 0;

    const ProbeStepReport& operator[](ProbeStep s) const {
        return steps[static_cast<std::size_t>(s)];
    }
};

/// What the probe is to try besides the floor.
struct ProbeAsk {
    bool pidfds = true;      // the pidfd steps
    bool closeRange = true;  // the closeRange step
    bool dump = false;       // the coreDump step
};

/// Clones the probe and waits up to 2 s for it to end, then reaps it (by its pid, with wait4,
/// which is not among the calls it tries).
ProbeRun runProbe(ProbeAsk ask);

}  // namespace ovra
