// ovra-bench-start-paths: what one start costs the loop on each of the kernel's start paths, in
// a process the size of a launcher that runs a large fleet.
//
//   ovra-bench-start-paths [DESCRIPTORS [MIB [STARTS]]]   (defaults: 15000, 16, 500)
//
// The process holds DESCRIPTORS open descriptors (a launcher holds one pidfd per running
// child) and MIB MiB of touched memory (a launcher of 15,000 instances holds about 10 MiB),
// then starts STARTS children of /bin/true on each path, one at a time, and prints per path
// the median and 90th percentile of the time the loop spends in the start's beginning (the
// clone, where a copy of the memory or the table is paid), and of the whole start until its
// outcome is known.
#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/unique_fd.h"
#include "process/process_handle.h"
#include "process/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Figures {
    double beginMedian, beginP90, wholeMedian, wholeP90;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

Figures measure(ovra::StartPath path, int starts) {
    ovra::SpawnSlots slots = ovra::SpawnSlots::reserve(1).value();
    static const std::vector<std::string> line{"/bin/true"};
    std::vector<double> begins, wholes;
    for (int i = 0; i < starts; ++i) {
        const auto t0 = Clock::now();
        auto s = ovra::Spawn::begin(line, slots, nullptr, path);
        const auto t1 = Clock::now();
        if (!s) {
            std::fprintf(stderr, "start: %s\n", s.error().text().c_str());
            std::exit(1);
        }
        std::optional<ovra::Result<ovra::SpawnedChild>> out;
        while (!(out = s.value()->advance())) {
        }
        const auto t2 = Clock::now();
        if (*out) {
            (void)ovra::ProcessHandle(std::move(*out).value()).wait();
        }
        begins.push_back(micros(t1 - t0));
        wholes.push_back(micros(t2 - t0));
    }
    return {percentile(begins, 0.5), percentile(begins, 0.9), percentile(wholes, 0.5),
            percentile(wholes, 0.9)};
}

}  // namespace

int main(int argc, char** argv) {
    const int descriptors = argc > 1 ? std::atoi(argv[1]) : 15000;
    const int mib = argc > 2 ? std::atoi(argv[2]) : 16;
    const int starts = argc > 3 ? std::atoi(argv[3]) : 500;
    ovra::raiseDescriptorLimit();
    std::vector<ovra::UniqueFd> held;
    for (int i = 0; i < descriptors; ++i) {
        held.emplace_back(::eventfd(0, EFD_CLOEXEC));
        if (!held.back().valid()) {
            std::perror("eventfd");
            return 1;
        }
    }
    std::vector<char> memory(static_cast<std::size_t>(mib) << 20);
    std::memset(memory.data(), 1, memory.size());
    if (ovra::Status st = ovra::closeInheritedOnExec(); !st) {
        std::fprintf(stderr, "%s\n", st.error().text().c_str());
        return 1;
    }
    struct Named {
        const char* name;
        ovra::StartPath path;
    };
    const Named paths[] = {{"shared memory, shared table", {true, true}},
                           {"shared memory, copied table", {true, false}},
                           {"copied memory, shared table", {false, true}},
                           {"copied memory, copied table", {false, false}}};
    std::printf("%d descriptors, %d MiB, %d starts of /bin/true per path; microseconds\n",
                descriptors, mib, starts);
    std::printf("| path | begin median | begin p90 | whole start median | whole start p90 |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const Named& n : paths) {
        const Figures f = measure(n.path, starts);
        std::printf("| %s | %.0f | %.0f | %.0f | %.0f |\n", n.name, f.beginMedian, f.beginP90,
                    f.wholeMedian, f.wholeP90);
    }
    return 0;
}
