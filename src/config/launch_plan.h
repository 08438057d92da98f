// The launch plan: one managedProcess per configuration entry, servers first, then clients,
// each with its instance file written and its command line built.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "process/managed_process.h"

namespace ovra {

/// Paths of the companion programs, fixed at build time (/usr/bin in the shipped launcher).
extern const char* const kServerProgram;
extern const char* const kClientProgram;

using LaunchPlan = std::vector<std::shared_ptr<managedProcess>>;

/// Writes every server's instance file, then every client's, into `tmpDir` (which must exist),
/// logging "server[i] config -> PATH" for each, and returns the records in that order. Fails
/// as "server[i]: ..." or "client[i]: ..." on the first file that cannot be written; files
/// already written stay.
Result<LaunchPlan> buildLaunchPlan(const Config& cfg, const std::string& tmpDir);

/// How many of the plan's records, from its first, are servers ("server[i]").
std::size_t serverCount(const LaunchPlan& plan);

}  // namespace ovra
