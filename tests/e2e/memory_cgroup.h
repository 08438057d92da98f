// A memory cgroup of a test's own, with a limit: made under the memory cgroup the test runs in,
// with the memory controller of cgroup version 1 (the "memory" hierarchy) or of version 2 (the
// unified hierarchy, where the parent hands the controller down), and removed at the end with
// whatever still runs in it. Processes join it by writing their pid into procsFile().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

class MemoryCgroup {
  public:
    /// A new cgroup limited to `limitBytes` of memory, swap included where the kernel accounts
    /// for it, or nullptr with the reason in `whyNot`: no memory controller mounted or handed
    /// down, a read-only cgroup file system, no right to make one (not root), a kernel that
    /// does not count out-of-memory kills (before Linux 4.13).
    static std::unique_ptr<MemoryCgroup> make(std::uint64_t limitBytes, std::string& whyNot);

    /// Kills every process still in the cgroup, waits for it to empty and removes it.
    ~MemoryCgroup();
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    const std::filesystem::path& path() const { return path_; }
    /// Where a pid is written to move that process into the cgroup.
    std::filesystem::path procsFile() const { return path_ / "cgroup.procs"; }
    /// 1 or 2.
    int version() const { return version_; }

    /// The processes in the cgroup now.
    std::vector<pid_t> processes() const;
    /// The memory charged to the cgroup now, in bytes.
    std::uint64_t usage() const;
    /// How many processes of the cgroup the kernel's out-of-memory killer has killed
    /// ("oom_kill" of memory.oom_control, or of memory.events in version 2; Linux 4.13).
    std::optional<long long> oomKills() const;

  private:
    MemoryCgroup(std::filesystem::path path, int version)
        : path_(std::move(path)), version_(version) {}

    std::filesystem::path path_;
    int version_;
};

}  // namespace e2e
