// ovra-bench-shared-memory: which start path a running launcher took, seen from outside. It
// watches the launcher's children that have not yet executed their program (they still bear the
// launcher's name) and asks the kernel, with kcmp, whether each shares the launcher's memory and
// its descriptor table.
//
//   ovra-bench-shared-memory PID DIR SECONDS [all]
//
// PID is a launcher started in DIR. The watch begins once DIR/tmp holds an instance file, so
// that the probe process of the launcher's start-up (a plain copy of it, which never shares its
// memory) is over, and lasts until 50 children have been seen, no process has been created for
// a second, or SECONDS have passed. It looks at the last 16 pids handed out, which a fleet of
// many starting at once keeps to its own children; with `all` it reads every entry of /proc
// instead, for a few children whose start is held while other processes come and go (the
// kernel tests), and goes on until SECONDS have passed. It prints one line:
//
//   children before their exec: K; memory: S shared, C own; table: T shared, U own
//
// A shared table lasts only until the child's first system call (close_range), a shared memory
// until its exec: a child caught after that call shows a table of its own whatever the path.
// A child seen in the instant of its exec (its memory replaced, its name not yet) counts as own
// memory: look at the majority.
// Built by bench/qemu.sh, statically, for the kernels under qemu, and as shared-memory for the
// kernel tests (tests/kernels/init.sh).
#include <dirent.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/// The name and parent of process `pid` from its stat line; false once it is gone.
bool nameAndParent(const std::string& pid, std::string& name, long& parent) {
    const std::string stat = slurp("/proc/" + pid + "/stat");
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
        return false;
    }
    name = stat.substr(open + 1, close - open - 1);
    parent = std::atol(stat.c_str() + close + 4);  // ") S PPID"
    return true;
}

bool hasInstanceFile(const std::string& dir) {
    DIR* d = ::opendir((dir + "/tmp").c_str());
    if (d == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

/// 1: the same object, 0: another, -1: cannot tell (the child is gone, or no kcmp).
int same(long a, long b, int type) {
    const long rc = ::syscall(SYS_kcmp, a, b, type, 0, 0);
    return rc < 0 ? -1 : rc == 0 ? 1 : 0;
}

struct Seen {
    int memory;
    int table;
};

}  // namespace

/// Every pid /proc lists now.
std::vector<long> allPids() {
    std::vector<long> pids;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) {
        return pids;
    }
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') {
            pids.push_back(std::atol(e->d_name));
        }
    }
    ::closedir(d);
    return pids;
}

int main(int argc, char** argv) {
    const bool all = argc == 5 && std::strcmp(argv[4], "all") == 0;
    if (argc != 4 && !all) {
        std::fprintf(stderr, "usage: ovra-bench-shared-memory PID DIR SECONDS [all]\n");
        return 2;
    }
    const long launcher = std::atol(argv[1]);
    const std::string dir = argv[2];
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::atof(argv[3])));
    std::string own;
    long ownParent = 0;
    if (!nameAndParent(std::to_string(launcher), own, ownParent)) {
        std::fprintf(stderr, "shared-memory: no process %ld\n", launcher);
        return 1;
    }
    if (slurp("/proc/sys/kernel/ns_last_pid").empty()) {
        std::fprintf(stderr, "shared-memory: no /proc/sys/kernel/ns_last_pid on this kernel\n");
        return 1;
    }
    while (!hasInstanceFile(dir) && Clock::now() < deadline) {
        ::usleep(1000);
    }
    // The newest processes are the ones still before their exec: look at the last few pids
    // handed out, over and over, until none has been handed out for a second.
    std::map<long, Seen> seen;
    int unknown = 0;
    long last = -1;
    auto moved = Clock::now();
    while (seen.size() < 50 && Clock::now() < deadline &&
           (all || Clock::now() - moved < std::chrono::seconds(1))) {
        const long now = std::atol(slurp("/proc/sys/kernel/ns_last_pid").c_str());
        if (now != last) {
            last = now;
            moved = Clock::now();
        }
        std::vector<long> pids;
        if (all) {
            pids = allPids();
        } else {
            for (long pid = now; pid > now - 16 && pid > 1; --pid) {
                pids.push_back(pid);
            }
        }
        for (const long pid : pids) {
            const std::string n = std::to_string(pid);
            std::string name;
            long parent = 0;
            if (pid == launcher || seen.count(pid) || !nameAndParent(n, name, parent) ||
                parent != launcher || name != own) {
                continue;
            }
            const Seen s{same(launcher, pid, KCMP_VM), same(launcher, pid, KCMP_FILES)};
            // Only a child still before its exec after both answers counts.
            if (!nameAndParent(n, name, parent) || name != own) {
                continue;
            }
            if (s.memory < 0) {
                ++unknown;
                continue;
            }
            seen[pid] = s;
        }
    }
    int memShared = 0, tableShared = 0;
    for (const auto& [pid, s] : seen) {
        memShared += s.memory;
        tableShared += s.table == 1;
    }
    const int k = static_cast<int>(seen.size());
    std::printf(
        "children before their exec: %d; memory: %d shared, %d own; table: %d shared, %d own", k,
        memShared, k - memShared, tableShared, k - tableShared);
    if (unknown > 0) {
        std::printf(" (%d more gone or not answered by kcmp)", unknown);
    }
    std::printf("\n");
    return 0;
}
