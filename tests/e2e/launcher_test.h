// The fixture of the end-to-end tests: a scratch working directory per test, the config file
// in it, launcher runs started there, and the stand-ins' records read back.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher_process.h"
#include "records.h"
#include "scratch_dir.h"

namespace e2e {

/// Where the build put the stand-in companions: the launcher's companion directory.
inline const std::string kServerProgram = OVRA_STANDIN_DIR "/ovra-server";
inline const std::string kClientProgram = OVRA_STANDIN_DIR "/ovra-client";

/// "tmp/<guid>.json" as the launcher names instance files.
inline const std::string kInstancePath =
    R"(tmp/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.json)";

/// The stand-in program behind an instance name: "ovra-server" for "server[0]".
std::string programOf(const std::string& instanceName);

/// The two ways the launcher holds its children. This kernel has every pidfd call, so a plain run
/// holds a pidfd per child: the pidfd path. Under a seccomp filter that makes every pidfd call
/// fail (ENOSYS, as on a kernel without them; EPERM, as under a profile that refuses them) or kill
/// its caller, the launcher holds its children by pid: the pid path.
struct ChildPath {
    const char* name;
    /// The filter's action on every pidfd call (seccomp-wrap's enosys, eperm, kill); none on the
    /// pidfd path.
    const char* filter = nullptr;

    /// What a case name takes from the path: nothing on the pidfd path, else "_" and its name.
    std::string suffix() const { return filter == nullptr ? "" : std::string("_") + name; }
};

inline constexpr ChildPath kPidfdPath{"PidfdPath"};
inline constexpr ChildPath kPidPath{"PidPath", "enosys"};
inline constexpr ChildPath kPidPathEperm{"PidPathEperm", "eperm"};
inline constexpr ChildPath kPidPathKill{"PidPathKill", "kill"};

void PrintTo(const ChildPath& p, std::ostream* os);

/// The `anon_inode:[pidfd]` descriptors `pid` holds now.
std::size_t pidfdsHeldBy(pid_t pid);

/// Names each case of a table by its `name` member.
struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& p) const {
        return p.param.name;
    }
};

class LauncherTest : public ::testing::Test {
  protected:
    LauncherTest();
    ~LauncherTest() override;

    const std::filesystem::path& dir() const { return scratch_.path(); }
    std::filesystem::path recordDir() const { return dir() / "records"; }
    std::filesystem::path tmpDir() const { return dir() / "tmp"; }
    std::filesystem::path stdoutFile() const { return dir() / "stdout.log"; }

    void writeConfig(std::string_view json) const;
    /// The path the runs started from now on take; the pidfd path unless set. The pid path's
    /// filter is put around the options' wrapper, so that it applies to the wrapper too.
    void setPath(const ChildPath& path) { path_ = path; }
    /// Starts a launcher run in dir(); the run is killed, with all it left, at the test's end.
    LauncherProcess& launch(const LaunchOptions& opts = {});

    /// The "started <name> (pid N)" line of `l`, then the start record of that child; nullopt
    /// (with a test failure) when either does not come.
    std::optional<Record> startedRecord(LauncherProcess& l, const std::string& name);
    /// The path in "<name> config -> PATH"; empty (with a test failure) when it is not logged.
    std::string instancePath(LauncherProcess& l, const std::string& name);
    /// Sends `sig` and expects the orderly end: "all processes stopped" and exit status 0.
    void stopOrderly(LauncherProcess& l, int sig = SIGTERM);

    /// Names of the entries under tmp, sorted.
    std::vector<std::string> instanceFiles() const;

  private:
    /// `opts` with the filter of the path put around its wrapper.
    LaunchOptions onPath(const LaunchOptions& opts) const;
    void killLeftovers() const;

    ScratchDir scratch_;
    ChildPath path_ = kPidfdPath;
    std::vector<std::unique_ptr<LauncherProcess>> runs_;
};

/// A test run once on each path of its instantiation: its parameter is the path, cases named
/// by it.
class OnPath : public LauncherTest, public ::testing::WithParamInterface<ChildPath> {
  protected:
    OnPath() { setPath(GetParam()); }

    /// The pidfds a launcher on this path holds with `running` instances running.
    static std::size_t pidfdsWith(std::size_t running) {
        return GetParam().filter == nullptr ? running : 0;
    }
};

/// Names each case of an OnPath instantiation by its path.
struct PathName {
    std::string operator()(const ::testing::TestParamInfo<ChildPath>& p) const {
        return p.param.name;
    }
};

}  // namespace e2e
