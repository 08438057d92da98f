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

/// Open descriptors, threads and resident memory (kB) of `pid`; nullopt once it is gone.
struct Footprint {
    long fds = 0;
    long threads = 0;
    long rssKb = 0;
};
std::optional<Footprint> footprintOf(pid_t pid);

/// A user id no process and no file on this machine belongs to, different on every call.
uid_t unusedUid();

/// A path among the launcher, the stand-ins and `dir` that user `uid` cannot reach (search or
/// execute), or empty when it can run the launcher there: a build tree under a private
/// directory (a clone in a 0700 temporary directory) is out of a fresh user's reach.
std::string unreachableFor(uid_t uid, const std::filesystem::path& dir);

/// Skips the test when user `uid` cannot run the launcher in `dir`, saying why.
#define SKIP_UNLESS_USER_CAN_RUN(uid, dir)                                                        \
    do {                                                                                          \
        if (const std::string unreachable = unreachableFor((uid), (dir)); !unreachable.empty()) { \
            GTEST_SKIP() << "a fresh unprivileged user cannot reach " << unreachable              \
                         << ": the build tree must be readable by other users for this test";     \
        }                                                                                         \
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
