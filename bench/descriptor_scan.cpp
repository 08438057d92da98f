// ovra-bench-descriptor-scan: what finding the launcher's open descriptors costs at start-up,
// with /proc or without it, for a descriptor table of a given size.
//
//   ovra-bench-descriptor-scan [DESCRIPTOR [INSTANCES]]   (defaults: none, 1000)
//
// The process raises its soft descriptor limit to the hard one, holds DESCRIPTOR open without
// close-on-exec (its table then holds at least DESCRIPTOR + 1 numbers), and prints the best of
// 20 runs of closeInheritedOnExec (the copied-table path's marking) and of descriptorFit for a
// plan of INSTANCES (every start-up's count). Without /proc each tries every number below the
// table's size; to see that, run it where /proc is hidden, such as
//
//   unshare -m sh -c 'mount -t tmpfs none /proc && exec ovra-bench-descriptor-scan 19999'
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "process/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int descriptor = argc > 1 ? std::atoi(argv[1]) : 0;
    const auto instances = static_cast<std::size_t>(argc > 2 ? std::atol(argv[2]) : 1000);
    ovra::raiseDescriptorLimit();
    if (descriptor > STDERR_FILENO && ::dup2(STDERR_FILENO, descriptor) != descriptor) {
        std::perror("dup2");
        return 1;
    }
    double mark = 1e12;
    double count = 1e12;
    std::size_t fits = 0;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        if (ovra::Status st = ovra::closeInheritedOnExec(); !st) {
            std::fprintf(stderr, "%s\n", st.error().text().c_str());
            return 1;
        }
        const auto t1 = Clock::now();
        ovra::Result<ovra::DescriptorFit> fit = ovra::descriptorFit(instances, 20, {});
        const auto t2 = Clock::now();
        if (!fit) {
            std::fprintf(stderr, "%s\n", fit.error().text().c_str());
            return 1;
        }
        fits = fit.value().fits;
        mark = std::min(mark, micros(t1 - t0));
        count = std::min(count, micros(t2 - t1));
    }
    std::printf(
        "descriptor %d, %s: closeInheritedOnExec %.1f us, descriptorFit(%zu) %.1f us"
        " (fits %zu), best of 20\n",
        descriptor, ::access("/proc/self/fd", F_OK) == 0 ? "/proc" : "no /proc", mark, instances,
        count, fits);
}
