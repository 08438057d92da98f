// The launch run. Tasks started here (supervisors, stop workers, the completion waiter) share
// the records, counters and signals they use, so the launcher may exit while some of them are
// still blocked without pulling state from under them.
#include "run/launcher.h"

#include <signal.h>

#include <memory>

#include "common/file_system.h"
#include "common/log.h"
#include "common/sync.h"
#include "common/task.h"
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
    if (Status err = makeDirectories(kTmpDir, 0755); !err) {
        return Error::wrap("create tmp dir", std::move(err).takeError());
    }
    return buildLaunchPlan(cfg.value(), kTmpDir);
}

/// Restarts `p` each time its child ends, `delay` after the end, until the run is cancelled.
void supervise(const RunContext& ctx, managedProcess& p,
               std::chrono::steady_clock::duration delay) {
    for (;;) {
        Status err = p.wait();
        if (ctx.cancelled()) {
            return;
        }
        if (!err) {
            logf("%s exited with error: %s, restarting in 15s", p.name.c_str(),
                 err.error().text().c_str());
        } else {
            logf("%s exited, restarting in 15s", p.name.c_str());
        }
        if (ctx.waitFor(delay)) {  // true once cancelled
            return;
        }
        p.start(ctx);
    }
}

/// Launches one supervisor per record and returns the records the system refused a task for;
/// their children run on, bound to the run, until a later attempt gives them a supervisor.
LaunchPlan launchSupervisors(const RunContext& ctx, const LaunchPlan& processes,
                             const std::shared_ptr<WaitGroup>& wg,
                             std::chrono::steady_clock::duration delay) {
    LaunchPlan refused;
    for (const auto& p : processes) {
        wg->add();
        Status err = startTask([ctx, p, wg, delay] {
            supervise(ctx, *p, delay);
            wg->done();
        });
        if (!err) {
            logf("failed to supervise %s: %s, retrying in 15s", p->name.c_str(),
                 err.error().text().c_str());
            wg->done();
            refused.push_back(p);
        }
    }
    return refused;
}

/// Waits for the cancellation, meanwhile retrying, every `delay`, the supervisors that could
/// not be launched.
void superviseUntilCancelled(const RunContext& ctx, LaunchPlan unsupervised,
                             const std::shared_ptr<WaitGroup>& wg,
                             std::chrono::steady_clock::duration delay) {
    while (!unsupervised.empty() && !ctx.waitFor(delay)) {
        unsupervised = launchSupervisors(ctx, unsupervised, wg, delay);
    }
    ctx.waitCancelled();
}

/// Sends SIGTERM to every instance through parallel stop workers and waits for all of them.
void stopAll(const LaunchPlan& processes) {
    auto stopWg = std::make_shared<WaitGroup>();
    for (const auto& p : processes) {
        stopWg->add();
        Status err = startTask([p, stopWg] {
            p->stop();
            stopWg->done();
        });
        if (!err) {  // no thread to spare: stop it from here
            p->stop();
            stopWg->done();
        }
    }
    stopWg->wait();
}

/// Waits until every supervisor has ended or `limit` has passed; true when they all ended. A
/// completion waiter fires `done` once `wg` is down to zero.
bool awaitSupervisors(const std::shared_ptr<WaitGroup>& wg,
                      std::chrono::steady_clock::duration limit) {
    auto done = std::make_shared<OneShot>();
    Status err = startTask([wg, done] {
        wg->wait();
        done->fire();
    });
    if (!err) {  // no thread to spare: wait on the counter from here
        return wg->waitFor(limit);
    }
    return done->waitFor(limit);
}

void forceKill(const LaunchPlan& processes) {
    for (const auto& p : processes) {
        std::lock_guard lock(p->mu);
        if (p->cmd) {
            (void)p->cmd->signal(SIGKILL);
        }
    }
}

}  // namespace

void runPlan(const RunContext& ctx, const LaunchPlan& processes, const LaunchTimings& timings) {
    if (processes.empty()) {
        logLine("no servers or clients to launch");
        return;
    }
    for (const auto& p : processes) {
        p->start(ctx);
    }
    auto wg = std::make_shared<WaitGroup>();
    superviseUntilCancelled(ctx, launchSupervisors(ctx, processes, wg, timings.restartDelay), wg,
                            timings.restartDelay);
    logLine("shutting down...");
    stopAll(processes);
    if (awaitSupervisors(wg, timings.shutdownLimit)) {
        logLine("all processes stopped");
        return;
    }
    logLine("force killing remaining processes");
    forceKill(processes);
}

Status runLauncher(const RunContext& ctx, const std::string& configPath,
                   const LaunchTimings& timings) {
    Result<LaunchPlan> plan = loadPlan(configPath);
    if (!plan) {
        return std::move(plan).takeError();
    }
    runPlan(ctx, plan.value(), timings);
    return {};
}

}  // namespace ovra
