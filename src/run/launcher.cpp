#include "run/launcher.h"

#include "common/file_system.h"
#include "config/config.h"

namespace ovra {
namespace {

constexpr const char* kTmpDir = "tmp";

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
