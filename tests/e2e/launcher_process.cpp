// The launcher as a child of the test: start, standard-error collection, waiting and clean-up.
#include "launcher_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <system_error>

#include "launcher_spawn.h"

// Runs the launcher with chosen descriptors, signals and environment, and collects its standard
// error while the test goes on. The constructor opens the pipes, spawns the process and then
// starts a reader thread, which splits the stream into lines_. That list and eof_ are shared under
// mu_, and cv_ wakes the waiting methods when either changes. Exit is watched through a pidfd
// without reaping, so the pid stays valid until the destructor kills the group, reaps the launcher
// and joins the reader.
extern char** environ;

namespace e2e {
namespace {

// [\s\S] is used because a dot would not match a carriage return inside a message.
const std::regex kStamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([\s\S]*))");

// Reads errno, so it has to be called before another call can change it.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

UniqueFd checked(int fd, const std::string& what) {
    if (fd < 0) {
        fail(what);
    }
    return UniqueFd(fd);
}

// A copy of `fd` at or above kHighFd, close-on-exec.
UniqueFd high(const UniqueFd& fd) {
    return checked(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kHighFd), "fcntl F_DUPFD_CLOEXEC");
}

// The map keeps one value per name, and later writes win: inherited variables first, then the
// record directory, then opts.env, which can therefore replace either.
std::vector<std::string> environment(const std::filesystem::path& recordDir,
                                     const LaunchOptions& opts) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        const std::size_t eq = kv.find('=');
        // An entry without "=" is taken whole as a name with an empty value, and leaves again as
        // "NAME=".
        vars[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    vars["OVRA_STANDIN_RECORD_DIR"] = recordDir.string();
    for (const auto& [k, v] : opts.env) {
        vars[k] = v;
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) {
        out.push_back(k + "=" + v);
    }
    return out;
}

struct Pipe {
    UniqueFd read, write;
};

// Close-on-exec keeps stray copies out of executed programs; a leaked write end would hold back
// end of file for the reader.
Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

std::string LogLine::message() const {
    std::smatch m;
    return std::regex_match(text, m, kStamped) ? m[1].str() : text;
}

LauncherProcess::LauncherProcess(const std::filesystem::path& dir,
                                 const std::filesystem::path& recordDir,
                                 const std::filesystem::path& stdoutFile,
                                 const LaunchOptions& opts) {
    Pipe err = makePipe();
    Pipe stop = makePipe();
    struct stat st {};
    ::fstat(err.read.get(), &st);
    // The text Linux shows for a pipe's link under /proc/<pid>/fd, so a child's descriptor 2 can
    // be compared with it.
    stderrLink_ = "pipe:[" + std::to_string(st.st_ino) + "]";
    spawn(dir, recordDir, stdoutFile, opts, err.write);
    // Both ends must be in place before the thread starts, since readStderr polls stopRead_. The
    // test's own write end of the error pipe closes as the constructor returns, so end of file
    // depends only on the launcher and its descendants.
    stopRead_ = std::move(stop.read);
    stopWrite_ = std::move(stop.write);
    reader_ = std::thread(&LauncherProcess::readStderr, this, std::move(err.read));
}

void LauncherProcess::spawn(const std::filesystem::path& dir,
                            const std::filesystem::path& recordDir,
                            const std::filesystem::path& stdoutFile, const LaunchOptions& opts,
                            UniqueFd& stderrWrite) {
    Pipe in = makePipe();
    UniqueFd out = checked(
        ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644), "open stdout");
    UniqueFd devNull = checked(::open("/dev/null", O_RDWR | O_CLOEXEC), "open /dev/null");
    // The plan below holds plain numbers and owns nothing, so these copies have to stay open until
    // spawnLauncher returns.
    UniqueFd inHigh = high(in.read), outHigh = high(out), errHigh = high(stderrWrite),
             nullHigh = high(devNull);

    SpawnPlan p;
    // With a wrapper of {"w", "-x"} the program is w and its argv is w, -x, the launcher's path or
    // argv0, then opts.args. Without one, argv0 changes only what the launcher sees as its name.
    p.program = opts.wrapper.empty() ? OVRA_LAUNCHER_PATH : opts.wrapper.front();
    p.argv = opts.wrapper;
    p.argv.push_back(opts.argv0.value_or(OVRA_LAUNCHER_PATH));
    p.argv.insert(p.argv.end(), opts.args.begin(), opts.args.end());
    p.env = environment(recordDir, opts);
    p.dir = dir.string();
    p.stdinFd = inHigh.get();
    p.stdoutFd = outHigh.get();
    p.stderrFd = errHigh.get();
    p.devNullFd = nullHigh.get();
    p.extraFds = opts.extraFds;
    p.ignoredSignals = opts.ignoredSignals;
    p.blockedSignals = opts.blockedSignals;
    p.fileSizeLimit = opts.fileSizeLimit;
    p.umask = opts.umask;

    pid_ = spawnLauncher(p);
    if (pid_ < 0) {
        fail("fork");
    }
    pidfd_ = checked(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)), "pidfd_open");
    // Holding the write end keeps the launcher's standard input open and silent instead of at end
    // of file.
    stdinWrite_ = std::move(in.write);
}

LauncherProcess::~LauncherProcess() {
    // The launcher is never reaped before this point (waitExit only peeks), so its pid still
    // names its process group: the kill reaches it and every child it left behind, and nobody
    // else.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // Follows the kill, since waiting on a launcher that still runs would block. A signal caught
    // by the test only restarts the wait.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Wakes the reader even if a process that left the group still holds the error pipe open.
    if (::write(stopWrite_.get(), "x", 1) < 0) {
        // the reader also ends at end of file, which the kill above brings about
    }
    // The thread uses the mutex and the lines, so it has to end before the members are destroyed.
    reader_.join();
}

// Reaches the launcher alone, unlike the negative pid in the destructor, which addresses the whole
// group.
void LauncherProcess::signal(int sig) const {
    ::kill(pid_, sig);
}

void LauncherProcess::readStderr(UniqueFd in) {
    // Holds an unfinished line between reads: "ab\ncd" followed by "ef\n" gives the lines "ab" and
    // "cdef".
    std::string partial;
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{in.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Looked at before the data, so after a stop request whatever is still in the pipe is left
        // unread.
        if (fds[1].revents != 0) {
            break;
        }
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        partial.append(buf, static_cast<std::size_t>(n));
        // Taken only after poll and read, so waiting for output never blocks the other methods.
        std::lock_guard lock(mu_);
        for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
            // The time is when the line was read here, not when it was written; the last value is
            // its position in lines_.
            lines_.push_back({partial.substr(0, nl), Clock::now(), lines_.size()});
            partial.erase(0, nl + 1);
        }
        cv_.notify_all();
    }
    // Closed before eof_ is set, so once dropStderr returns the launcher is writing to a pipe that
    // has no reader.
    in.reset();
    std::lock_guard lock(mu_);
    // Text without a final newline still counts as a line.
    if (!partial.empty()) {
        lines_.push_back({partial, Clock::now(), lines_.size()});
    }
    eof_ = true;
    cv_.notify_all();
}

std::optional<LogLine> LauncherProcess::waitForMessage(const std::regex& re,
                                                       Clock::duration timeout, std::size_t from) {
    std::unique_lock lock(mu_);
    std::optional<LogLine> found;
    // The condition is tested before any waiting, so lines that have already arrived are found
    // even with a zero timeout. End of file also ends the wait, with an empty result if nothing
    // matched.
    cv_.wait_until(lock, Clock::now() + timeout, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i) {
            const std::string m = lines_[i].message();
            if (std::regex_match(m, re)) {
                found = lines_[i];
                return true;
            }
        }
        // Lines already tried are skipped at the next wake-up.
        from = lines_.size();
        return eof_;
    });
    return found;
}

std::optional<LogLine> LauncherProcess::waitForExactMessage(const std::string& text,
                                                            Clock::duration timeout,
                                                            std::size_t from) {
    return waitForMessage(std::regex(escapeRegex(text)), timeout, from);
}

std::optional<pid_t> LauncherProcess::waitStarted(const std::string& name,
                                                  Clock::duration timeout) {
    const auto line = waitForMessage(
        std::regex("started " + escapeRegex(name) + R"( \(pid ([1-9]\d*)\))"), timeout);
    if (!line) {
        return std::nullopt;
    }
    std::smatch m;
    const std::string msg = line->message();
    // The match above guarantees the digits, so the result needs no check.
    std::regex_search(msg, m, std::regex(R"(pid (\d+))"));
    return static_cast<pid_t>(std::stol(m[1].str()));
}

std::string LauncherProcess::waitExit(Clock::duration timeout) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Clamped at 0 because poll takes a negative timeout as waiting forever.
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (r > 0) {
            break;
        }
        if (r == 0) {
            return "still running";
        }
        if (errno != EINTR) {
            fail("poll pidfd");
        }
    }
    siginfo_t info{};
    // WNOWAIT: the pid stays reserved (see the destructor).
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
        fail("waitid");
    }
    {
        // Lets the reader catch up, so lines() is normally complete after an exit. The wait is
        // bounded because a surviving child may keep the pipe open.
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 3s, [this] { return eof_; });
    }
    // For an exit si_status is the exit code, otherwise the signal number, so SIGKILL gives
    // "signal 9".
    if (info.si_code == CLD_EXITED) {
        return "exit status " + std::to_string(info.si_status);
    }
    return "signal " + std::to_string(info.si_status);
}

void LauncherProcess::dropStderr() {
    if (::write(stopWrite_.get(), "x", 1) < 0) {
        fail("write stop pipe");
    }
    std::unique_lock lock(mu_);
    // Has no timeout: the byte just written is enough to end the reader.
    cv_.wait(lock, [this] { return eof_; });
}

// Returns a copy, so callers can walk it while the reader adds more.
std::vector<LogLine> LauncherProcess::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::string LauncherProcess::transcript() const {
    std::string t = "launcher's standard error:\n";
    for (const auto& l : lines()) {
        t += "  " + l.text + "\n";
    }
    return t;
}

std::string escapeRegex(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // $& stands for the matched character, so server[0] becomes server\[0\] and its brackets are
    // not read as a character class.
    return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace e2e
