// ovra-launcher: runs the servers and clients of one configuration file, restarts each one 15 s
// after it ends, and on the first SIGINT or SIGTERM stops them all.
//
// Exit status: 0 after an orderly end, 1 after a usage or start-up error.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include "common/log.h"
#include "common/run_context.h"
#include "process/kernel_support.h"
#include "process/spawn.h"
#include "run/launcher.h"

namespace {

void setDisposition(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

// At exit, pending lines are written for as long as standard error keeps taking them; the exit
// gives up only after this long without any progress (why five seconds: see kExitLogStall).
constexpr auto kFinalFlushStall = ovra::kExitLogStall;

/// Opens /dev/null on any of descriptors 0, 1 and 2 that the launcher was started without, so
/// that no file it opens later can land there: a log line must never go into an instance file,
/// and a child must never get one of the launcher's files as its standard stream.
void fillStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // Left open on purpose, and inheritable: it becomes that descriptor.
            int opened = ::open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
            }
        }
    }
}

[[noreturn]] void exitNow(int status) {
    ovra::flushLog(kFinalFlushStall);
    // At once: supervisors abandoned by a forced shutdown may still be blocked.
    ::_exit(status);
}

/// Blocks SIGINT, SIGTERM and SIGCHLD in this thread and so in every thread started later: the
/// run's event loop takes the stop signals through a signalfd, and SIGCHLD too where it sweeps
/// ended children (as process 1, which reaps every orphan, and where the kernel gives no pidfds,
/// which is known only once the kernel is checked); elsewhere a blocked SIGCHLD just stays
/// pending. Also resets the dispositions the launcher depends on: a stop signal inherited as
/// ignored would be discarded instead of left pending, a SIGCHLD inherited as ignored would let
/// the kernel reap children behind the launcher's back, and SIGPIPE is ignored so that a
/// standard error whose reader has gone costs a log line, not the launcher.
void takeOverSignals() {
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &taken, nullptr);
    setDisposition(SIGINT, SIG_DFL);
    setDisposition(SIGTERM, SIG_DFL);
    setDisposition(SIGCHLD, SIG_DFL);
    setDisposition(SIGPIPE, SIG_IGN);
}

[[noreturn]] void launch(const char* configPath) {
    const bool asInit = ::getpid() == 1;
    takeOverSignals();
    ovra::startLogWriter();  // from the first line on
    // Before Linux 5.16, so that a child's core dump before its exec cannot take the launcher
    // with it and the children can share its memory (process/kernel_support.h); after the stop
    // signals are blocked, so as to add nothing to the start-up's window.
    (void)ovra::spareLauncherFromChildDumps();
    const ovra::Result<ovra::StartPath> kernel = ovra::checkKernel();
    if (!kernel) {
        ovra::logf("error: check kernel: %s", kernel.error().text().c_str());
        exitNow(1);
    }
    const ovra::StartPath path = kernel.value();
    if (!path.shareTable) {
        // Every child's table is a copy of the launcher's.
        if (ovra::Status st = ovra::closeInheritedOnExec(); !st) {
            ovra::logf("error: close inherited descriptors: %s", st.error().text().c_str());
            exitNow(1);
        }
    }
    ovra::Result<ovra::RunContext> ctx = ovra::RunContext::create();
    if (!ctx) {
        ovra::logf("error: %s", ctx.error().text().c_str());
        exitNow(1);
    }
    ovra::LaunchSettings settings;
    settings.stopSignals = {SIGINT, SIGTERM};
    settings.reapOrphans = asInit;
    settings.startPath = path;
    if (ovra::Status st = ovra::runLauncher(ctx.value(), configPath, settings); !st) {
        ovra::logf("error: %s", st.error().text().c_str());
        exitNow(1);
    }
    ctx.value().cancel();
    exitNow(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        ovra::logf("usage: %s <config.json>", argc > 0 ? argv[0] : "ovra-launcher");
        return 1;
    }
    fillStandardDescriptors();
    ovra::raiseDescriptorLimit();
    // Failures are error values throughout; this only keeps a failed allocation that slipped
    // through from aborting the launcher without a word.
    try {
        launch(argv[1]);
    } catch (const std::exception& e) {
        ovra::logf("error: %s", e.what());
    } catch (...) {
        ovra::logf("error: unexpected failure");
    }
    exitNow(1);
}
