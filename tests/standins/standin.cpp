// Stand-in for the companion programs ovra-server and ovra-client, built under both names.
// It reads the instance file named after the last "-c", records how it was started, and runs
// until SIGTERM, or ends on its own as the file's directives say (see directives.h).
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "directives.h"
#include "fd.h"
#include "record.h"

namespace standin {
namespace {

volatile sig_atomic_t termReceived = 0;

void onTerm(int) {
    termReceived = 1;
}

std::string baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The argument after the last "-c", or empty when there is none.
std::string instancePath(const std::vector<std::string>& argv) {
    for (std::size_t i = argv.size(); i-- > 1;) {
        if (argv[i - 1] == "-c") {
            return argv[i];
        }
    }
    return {};
}

// SIGTERM stays blocked except inside waitForEnd, so the flag cannot be missed between the
// test and the wait. Returns the mask to wait with.
sigset_t takeOverTerm(bool ignore) {
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &previous);
    struct sigaction sa {};
    sa.sa_handler = ignore ? SIG_IGN : onTerm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigdelset(&previous, SIGTERM);
    return previous;
}

// Waits for SIGTERM, or until `afterMs` has passed when given. True when SIGTERM came.
bool waitForTerm(const sigset_t& waitMask, std::optional<long long> afterMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(afterMs.value_or(0));
    while (termReceived == 0) {
        timespec left{};
        if (afterMs) {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now())
                    .count();
            if (ns <= 0) {
                return false;
            }
            left.tv_sec = ns / 1000000000;
            left.tv_nsec = ns % 1000000000;
        }
        if (::ppoll(nullptr, 0, afterMs ? &left : nullptr, &waitMask) == 0) {
            return false;
        }
    }
    return true;
}

// Forks a child that forks the orphan and ends at once. The orphan holds no descriptor (so it
// keeps no pipe of the launcher's or the tests' open), sleeps `ms` and exits. Returns its pid,
// or 0 when a fork failed.
pid_t leaveOrphan(long long ms) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return 0;
    }
    Fd in(fds[0]);
    pid_t orphan = 0;
    {
        Fd out(fds[1]);
        const pid_t middle = ::fork();
        if (middle == 0) {
            orphan = ::fork();
            if (orphan == 0) {
                ::syscall(SYS_close_range, 0U, ~0U, 0U);
                const timespec t{static_cast<time_t>(ms / 1000),
                                 static_cast<long>(ms % 1000) * 1000000};
                ::nanosleep(&t, nullptr);
                ::_exit(0);
            }
            (void)writeAll(out.get(),
                           std::string_view(reinterpret_cast<const char*>(&orphan), sizeof orphan));
            ::_exit(0);
        }
        if (middle < 0) {
            return 0;
        }
        while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (::read(in.get(), &orphan, sizeof orphan) != static_cast<ssize_t>(sizeof orphan)) {
        return 0;
    }
    return orphan > 0 ? orphan : 0;
}

[[noreturn]] void endOnItsOwn(const Directives& d) {
    if (d.killSelf) {
        ::signal(*d.killSelf, SIG_DFL);
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, *d.killSelf);
        sigprocmask(SIG_UNBLOCK, &s, nullptr);
        ::raise(*d.killSelf);
    }
    std::exit(d.exitStatus);
}

// "standin-line <program> <pid> <i> x...x", 200 x's: each line in one write, which a pipe takes
// whole, so that a test can tell them apart from the launcher's lines on a shared stderr.
void writeStderrLines(const std::string& program, long long n) {
    const std::string tail(200, 'x');
    for (long long i = 0; i < n; ++i) {
        writeAll(STDERR_FILENO, "standin-line " + program + " " + std::to_string(::getpid()) + " " +
                                    std::to_string(i) + " " + tail + "\n");
    }
}

// Maps `mib` MiB of anonymous memory and writes to each of its pages, so that every page is
// resident (and charged to the memory cgroup) before this returns. The mapping is never
// unmapped: it is the stand-in's until its end. Says on standard output when it begins and
// when it is done, on standard error when the mapping is refused.
void allocateAndTouch(const std::string& program, long long mib) {
    const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
    writeAll(STDOUT_FILENO, program + ": allocating " + std::to_string(mib) + " MiB\n");
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        writeAll(STDERR_FILENO, program + ": allocate " + std::to_string(mib) +
                                    " MiB: " + std::strerror(errno) + "\n");
        return;
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    volatile char* const bytesAt = static_cast<char*>(p);
    for (std::size_t at = 0; at < bytes; at += page) {
        bytesAt[at] = 1;
    }
    writeAll(STDOUT_FILENO, program + ": allocated " + std::to_string(mib) + " MiB\n");
}

// The end on SIGTERM: its record, then the linger.
int endOnTerm(const char* dir, const std::string& program, const Directives& d) {
    if (dir != nullptr && *dir != '\0') {
        writeTermRecord(dir, program);
    }
    if (d.termLingerMs > 0) {
        ::usleep(static_cast<useconds_t>(d.termLingerMs * 1000));
    }
    return 0;
}

int run(int argc, char** argv) {
    StartRecord r;
    r.inherited = takeInherited();  // first, before anything is opened or changed
    r.program = baseName(argv[0]);
    r.argv.assign(argv, argv + argc);
    r.configPath = instancePath(r.argv);
    r.configRead = readFile(r.configPath, r.config);
    if (!r.configRead) {
        r.config = std::strerror(errno);
    }
    const Directives d = parseDirectives(r.configRead ? r.config : std::string());
    if (d.dropDeathSignal) {
        // Before the start record, so that a test that has read the record knows it is done.
        if (::prctl(PR_SET_PDEATHSIG, 0) == 0) {
            writeAll(STDOUT_FILENO, r.program + ": parent-death signal cleared\n");
        } else {
            writeAll(STDERR_FILENO,
                     r.program + ": clear parent-death signal: " + std::strerror(errno) + "\n");
        }
    }
    if (d.orphanMs) {
        r.orphan = leaveOrphan(*d.orphanMs);
    }
    const sigset_t waitMask = takeOverTerm(d.ignoreTerm);

    // The line goes out before the start record: tests wait for the record, and the launcher's
    // shutdown may kill this process at any moment after it.
    writeAll(STDOUT_FILENO, r.program + ": running with " + r.configPath + "\n");
    writeStderrLines(r.program, d.stderrLines);
    const char* dir = std::getenv("OVRA_STANDIN_RECORD_DIR");
    if (dir != nullptr && *dir != '\0') {
        writeStartRecord(dir, r);
    }

    if (d.allocateMiB) {
        if (waitForTerm(waitMask, d.allocateAfterMs)) {
            return endOnTerm(dir, r.program, d);
        }
        allocateAndTouch(r.program, *d.allocateMiB);
    }
    if (waitForTerm(waitMask,
                    d.endsOnItsOwn() ? d.exitAfterMs.value_or(0) : std::optional<long long>())) {
        return endOnTerm(dir, r.program, d);
    }
    endOnItsOwn(d);
}

}  // namespace
}  // namespace standin

int main(int argc, char** argv) {
    return standin::run(argc, argv);
}
