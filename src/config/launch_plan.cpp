// The launch plan: every server's instance file and record, then every client's, in
// configuration order. Stops at the first file that cannot be written; files already written
// stay on disk.
#include "config/launch_plan.h"

#include "common/log.h"
#include "common/out_of_memory.h"
#include "config/instance_file.h"

namespace ovra {

const char* const kServerProgram = OVRA_COMPANION_DIR "/ovra-server";
const char* const kClientProgram = OVRA_COMPANION_DIR "/ovra-client";

namespace {

std::vector<std::string> serverCommandLine(const std::string& path) {
    return {kServerProgram, "-c", path};
}

// Every value is its own argument, also when empty; "-u" only for the exact proto "udp".
std::vector<std::string> clientCommandLine(const ClientEntry& ce, const std::string& path) {
    std::vector<std::string> line{kClientProgram,
                                  "-s",
                                  ce.Connect.IP,
                                  "-p",
                                  std::to_string(ce.Connect.Port),
                                  "-l",
                                  std::to_string(ce.Listen.Port),
                                  "-i",
                                  ce.Listen.IP};
    if (ce.Listen.Proto == "udp") {
        line.emplace_back("-u");
    }
    line.emplace_back("-c");
    line.push_back(path);
    return line;
}

std::string instanceName(const char* kind, std::size_t i) {
    return std::string(kind) + "[" + std::to_string(i) + "]";
}

Result<LaunchPlan> buildPlan(const Config& cfg, const std::string& tmpDir) {
    LaunchPlan plan;
    plan.reserve(cfg.Servers.size() + cfg.Clients.size());
    for (std::size_t i = 0; i < cfg.Servers.size(); ++i) {
        auto path = writeTempFile(tmpDir, cfg.Servers[i]);
        if (!path) {
            return Error::wrap(instanceName("server", i), std::move(path).takeError());
        }
        logf("server[%d] config -> %s", static_cast<int>(i), path.value().c_str());
        plan.push_back(std::make_shared<managedProcess>(instanceName("server", i),
                                                        serverCommandLine(path.value())));
    }
    for (std::size_t i = 0; i < cfg.Clients.size(); ++i) {
        const ClientEntry& ce = cfg.Clients[i];
        auto path = writeTempFile(tmpDir, ce.Config);
        if (!path) {
            return Error::wrap(instanceName("client", i), std::move(path).takeError());
        }
        logf("client[%d] config -> %s", static_cast<int>(i), path.value().c_str());
        plan.push_back(std::make_shared<managedProcess>(instanceName("client", i),
                                                        clientCommandLine(ce, path.value())));
    }
    return plan;
}

}  // namespace

// Records and command lines grow with the configuration: a plan too large to hold fails as
// "build launch plan: Cannot allocate memory", with the files written so far left on disk.
Result<LaunchPlan> buildLaunchPlan(const Config& cfg, const std::string& tmpDir) {
    return orOutOfMemory("build launch plan", [&] { return buildPlan(cfg, tmpDir); });
}

std::size_t serverCount(const LaunchPlan& plan) {
    std::size_t n = 0;
    while (n < plan.size() && plan[n]->name.starts_with("server[")) {
        ++n;
    }
    return n;
}

}  // namespace ovra
