// The benchmark's companion, built as ovra-server and ovra-client: reads the instance file
// named after -c, reports "<pid> <monotonic ns at entry>" as one line on the FIFO named by
// OVRA_BENCH_READY, then sleeps until a signal ends it (SIGTERM and SIGKILL at their default
// action). It uses libc only and is linked statically where possible, so that its own start
// costs as little as the kernel allows and the same for every contestant.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clock.h"

namespace {

const char* instanceFile(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-c") == 0) {
            return argv[i + 1];
        }
    }
    return nullptr;
}

/// Reads the whole file and discards it: the companion's own start-up work.
void readInstanceFile(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            break;
        }
    }
    ::close(fd);
}

/// One line, shorter than PIPE_BUF, so that it reaches the reader whole.
void reportReady(long long entryNs) {
    const char* fifo = std::getenv("OVRA_BENCH_READY");
    if (fifo == nullptr) {
        return;
    }
    int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char line[64];
    int n = std::snprintf(line, sizeof line, "%d %lld\n", static_cast<int>(::getpid()), entryNs);
    while (::write(fd, line, static_cast<std::size_t>(n)) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const long long entryNs = monotonicNs();
    if (const char* path = instanceFile(argc, argv)) {
        readInstanceFile(path);
    }
    reportReady(entryNs);
    for (;;) {
        ::pause();  // a signal at its default action ends the process
    }
}
