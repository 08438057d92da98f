#include "run/launcher.h"

#include "common/file_system.h"
#include "config/config.h"
#include "process/spawn.h"

namespace ovra {
namespace {

constexpr const char* kTmpDir = "tmp";
// Descriptors the run may hold besides one pidfd per child: its own sources, the start slots,
// the report pipes of the starts in flight, and an instance file being written.
constexpr std::size_t kDescriptorsBesideChildren = 256;

Result<LaunchPlan> loadPlan(const std::string& configPath) {
    Result<std::string> bytes = readWholeFile(configPath);
    if (!bytes) {
        return Error::wrap("read config", std::move(bytes).takeError());
    }
    Result<Config> cfg = decodeConfig(bytes.value());
    if (!cfg) {
        return Error::wrap("parse config", std::move(cfg).takeError());
    }
    if (Status st = makeDirectories(kTmpDir, 0755); !st) {
        return Error::wrap("create tmp dir", std::move(st).takeError());
    }
    // Before the first line, which starts the log writer's thread: the table grows at once
    // while no thread shares it.
    reserveDescriptorTable(cfg.value().Servers.size() + cfg.value().Clients.size() +
                           kDescriptorsBesideChildren);
    return buildLaunchPlan(cfg.value(), kTmpDir);
}

}  // namespace

Status runLauncher(const RunContext& ctx, const std::string& configPath,
                   const LaunchSettings& settings) {
    Result<LaunchPlan> plan = loadPlan(configPath);
    if (!plan) {
        return std::move(plan).takeError();
    }
    return runPlan(ctx, plan.value(), settings);
}

}  // namespace ovra
