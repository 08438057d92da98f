// The fixture of the end-to-end tests: a scratch working directory per test, the config file
// in it, launcher runs started there, and the stand-ins' records read back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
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
    void killLeftovers() const;

    ScratchDir scratch_;
    std::vector<std::unique_ptr<LauncherProcess>> runs_;
};

}  // namespace e2e
