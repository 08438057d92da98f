// The launcher binary under test, run as a child of the test in its own process group: its
// standard error is collected line by line by a reader thread, its standard output goes to a
// file, and whatever is left of its process group is killed when the object goes away.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace e2e {

using ovra::UniqueFd;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// Generous bounds: the tests run in parallel, possibly under sanitizers.
inline constexpr Clock::duration kLineTimeout = 20s;
inline constexpr Clock::duration kExitTimeout = 30s;

/// How the launcher is started. The defaults give a clean start: only fds 0, 1 and 2, no
/// signal ignored or blocked, umask 022.
struct LaunchOptions {
    /// Arguments after argument zero.
    std::vector<std::string> args{"config.json"};
    /// A program (absolute path) and its arguments that run the launcher, such as unshare:
    /// the launcher's path and `args` follow them. pid() is then that program's.
    std::vector<std::string> wrapper;
    /// Argument zero; the launcher's path when absent.
    std::optional<std::string> argv0;
    /// Descriptors left open (on /dev/null) in the launcher.
    std::vector<int> extraFds;
    std::vector<int> ignoredSignals;
    std::vector<int> blockedSignals;
    /// Variables added to (or replacing in) the test's environment.
    std::vector<std::pair<std::string, std::string>> env;
    /// RLIMIT_FSIZE for the launcher; SIGXFSZ is then ignored so that writes fail instead.
    std::optional<rlim_t> fileSizeLimit;
    /// The launcher's file-creation mask.
    mode_t umask = 022;
};

/// One line of the launcher's standard error, and when the test read it.
struct LogLine {
    std::string text;
    Clock::time_point at;
    /// Position among the launcher's lines, from 0.
    std::size_t index = 0;
    /// The text after the "YYYY/MM/DD HH:MM:SS " stamp; the whole text when there is none.
    std::string message() const;
};

class LauncherProcess {
  public:
    /// Starts the launcher with `dir` as its working directory and OVRA_STANDIN_RECORD_DIR
    /// set to `recordDir`. Its standard output goes to `stdoutFile`.
    LauncherProcess(const std::filesystem::path& dir, const std::filesystem::path& recordDir,
                    const std::filesystem::path& stdoutFile, const LaunchOptions& opts);
    ~LauncherProcess();
    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;

    pid_t pid() const { return pid_; }
    /// The inode of the pipe the launcher's standard error is, as /proc shows it: "pipe:[N]".
    std::string stderrLink() const { return stderrLink_; }

    void signal(int sig) const;

    /// The first line from position `from` on whose message matches `re` in full.
    std::optional<LogLine> waitForMessage(const std::regex& re,
                                          Clock::duration timeout = kLineTimeout,
                                          std::size_t from = 0);
    /// Like waitForMessage, for a message equal to `text`.
    std::optional<LogLine> waitForExactMessage(const std::string& text,
                                               Clock::duration timeout = kLineTimeout,
                                               std::size_t from = 0);
    /// The pid in "started <name> (pid N)", or nullopt at the timeout.
    std::optional<pid_t> waitStarted(const std::string& name,
                                     Clock::duration timeout = kLineTimeout);

    /// Waits for the launcher to end and for its standard error to be read to the end (or a
    /// short while, if someone else still holds it). Returns "exit status N", "signal N" or
    /// "still running".
    std::string waitExit(Clock::duration timeout = kExitTimeout);

    /// Stops reading and closes the read end of the launcher's standard error, so that its
    /// further writes there fail with EPIPE.
    void dropStderr();

    std::vector<LogLine> lines() const;
    /// Every line read so far, for failure messages.
    std::string transcript() const;

  private:
    void readStderr(UniqueFd in);
    void spawn(const std::filesystem::path& dir, const std::filesystem::path& recordDir,
               const std::filesystem::path& stdoutFile, const LaunchOptions& opts,
               UniqueFd& stderrWrite);

    pid_t pid_ = -1;
    bool reaped_ = false;
    UniqueFd pidfd_;
    UniqueFd stdinWrite_;            // held open so that the launcher's stdin is a live pipe
    UniqueFd stopRead_, stopWrite_;  // a byte here ends the reader
    std::string stderrLink_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<LogLine> lines_;
    bool eof_ = false;
    std::thread reader_;
};

/// `text` with every regex special character escaped.
std::string escapeRegex(const std::string& text);

}  // namespace e2e
