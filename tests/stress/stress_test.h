// Helpers of the stress tests, on top of the end-to-end fixture: the launcher started through
// stress-exec (see stress_exec.cpp) with hostile settings, the launcher's children and resource
// figures as /proc shows them, fresh unprivileged users, and tmpfs mounts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "launcher_test.h"

namespace stress {

using namespace e2e;

/// A process as /proc/<pid>/stat shows it.
struct ProcStat {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';
};

/// Every process whose parent is `parent`, zombies included.
std::vector<ProcStat> childrenOf(pid_t parent);

/// Children of `parent` that are zombies now and still are after `grace`: ended children the
/// parent does not reap. (A child that just ended is a zombie for a moment.)
std::vector<pid_t> lingeringZombies(pid_t parent, std::chrono::steady_clock::duration grace);

/// Waits until process `pid` no longer works in `dir`: gone, a zombie, or its pid taken since by
/// a process elsewhere (pids come round within seconds on a busy machine). True once it has.
bool waitGoneFrom(pid_t pid, const std::filesystem::path& dir,
                  std::chrono::steady_clock::duration timeout);

/// Open descriptors, threads and resident memory (kB) of `pid`; nullopt once it is gone.
struct Footprint {
    long fds = 0;
    long threads = 0;
    long rssKb = 0;
};
std::optional<Footprint> footprintOf(pid_t pid);

/// A user id no process and no file on this machine belongs to, different on every call.
uid_t unusedUid();

/// What user `uid` needs to run the launcher in `dir`. Nothing when it reaches the build tree;
/// when the tree lies under a directory it cannot search (a checkout in root's home, a clone in
/// a 0700 temporary directory), copies of the launcher and the stand-ins in a directory of its
/// reach, which stress-exec mounts over that directory in the launcher's own mount namespace,
/// so that every program is found at the path the build gave it. The copies go with the object.
class UserReach {
  public:
    UserReach(uid_t uid, const std::filesystem::path& dir);
    ~UserReach();
    UserReach(const UserReach&) = delete;
    UserReach& operator=(const UserReach&) = delete;

    /// Why the user cannot be given what it needs; empty when it can.
    const std::string& problem() const { return problem_; }
    /// The settings that make stress-exec mount the copies; none when nothing was copied.
    std::vector<std::pair<std::string, std::string>> env() const;

  private:
    std::filesystem::path mirror_, at_;
    std::string problem_;
};

/// Skips the test when `reach` could not give the user what it needs, saying why.
#define SKIP_UNLESS_REACHED(reach)                                                     \
    do {                                                                               \
        if (!(reach).problem().empty()) {                                              \
            GTEST_SKIP() << "a fresh unprivileged user cannot run the launcher here: " \
                         << (reach).problem();                                         \
        }                                                                              \
    } while (false)

/// Gives `path`, and everything below it, to `uid` (group `uid` too).
void chownTree(const std::filesystem::path& path, uid_t uid);

/// `n` idle processes of user `uid`, each counting against that user's RLIMIT_NPROC, until
/// end() or the object goes away.
class UserProcesses {
  public:
    UserProcesses(uid_t uid, int n);
    ~UserProcesses() { end(); }
    UserProcesses(const UserProcesses&) = delete;
    UserProcesses& operator=(const UserProcesses&) = delete;

    /// The tasks they hold now, as RLIMIT_NPROC counts them.
    long tasks() const;
    /// Kills and reaps them all.
    void end();

  private:
    std::vector<pid_t> pids_;
};

/// A tmpfs mounted at `at` with `options` for the life of the object; optionally remounted
/// read-only after `fill` has run. Throws when mounting is not permitted.
class TmpfsMount {
  public:
    TmpfsMount(const std::filesystem::path& at, const std::string& options);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    void remountReadOnly();

  private:
    std::filesystem::path at_;
    std::string options_;
};

/// Whether this process may mount tmpfs (root with CAP_SYS_ADMIN, outside a locked-down
/// container); probes once.
bool canMountTmpfs();

/// Lines of `l` from `from` on whose message matches `re` in full.
std::vector<LogLine> matching(const LauncherProcess& l, const std::regex& re, std::size_t from = 0);

/// The pids of every "started NAME (pid N)" line of `l`.
std::vector<pid_t> startedPids(const LauncherProcess& l);

/// Expects `l` to end with exit status 1, its last line's message matching `message` in full.
void expectStartUpError(LauncherProcess& l, const std::string& message);

/// The mask bits glibc's posix_spawn leaves ignored in every child: its internal real-time
/// signals 32 and 33 (an ignored disposition survives exec).
inline constexpr std::uint64_t kLibcSignals = sigBit(32) | sigBit(33);

/// The end-to-end fixture under the stress tests' own name.
class StressTest : public LauncherTest {};

}  // namespace stress
