#include "run/launcher.h"

#include "common/file_system.h"
#include "common/log.h"
#include "config/config.h"
#include "process/spawn.h"

namespace ovra {
namespace {

constexpr const char* kTmpDir = "tmp";
// Descriptors the run may hold besides one pidfd per child: its own sources, the start slots,
// the report pipes of the starts in flight, and an instance file being written.
constexpr std::size_t kDescriptorsBesideChildren = 256;

/// The descriptors the run opens once the plan is built, besides one pidfd per running child:
/// the loop's epoll instance and timer, its signalfd when it takes signals
/// (run/poller.h, run/signal_source.h), and the start slots with their placeholder.
std::size_t runDescriptors(std::size_t instances, const LaunchSettings& settings) {
    const bool signals = !settings.stopSignals.empty() || sweepsChildren(settings);
    return 2 + (signals ? 1 : 0) + 1 + SpawnSlots::countFor(instances);
}

Result<LaunchPlan> loadPlan(const std::string& configPath, const LaunchSettings& settings) {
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
    const std::size_t instances = cfg.value().Servers.size() + cfg.value().Clients.size();
    // Counted while the table is small: without /proc the count tries every number it holds.
    Result<DescriptorFit> fit =
        descriptorFit(instances, runDescriptors(instances, settings), settings.startPath);
    // Before the first line, which starts the log writer's thread: the table grows at once
    // while no thread shares it.
    reserveDescriptorTable(instances + kDescriptorsBesideChildren);
    // Said once, before the first start; the instances that do not fit fail their starts and
    // are retried as any other. A count that could not be made says nothing.
    if (fit && fit.value().fits < instances) {
        logf(
            "descriptor limit %zu fits %zu of %zu instances; raise it (LimitNOFILE=, ulimit -n) "
            "to run them all",
            fit.value().limit, fit.value().fits, instances);
    }
    return buildLaunchPlan(cfg.value(), kTmpDir);
}

}  // namespace

Status runLauncher(const RunContext& ctx, const std::string& configPath,
                   const LaunchSettings& settings) {
    Result<LaunchPlan> plan = loadPlan(configPath, settings);
    if (!plan) {
        return std::move(plan).takeError();
    }
    return runPlan(ctx, plan.value(), settings);
}

}  // namespace ovra
