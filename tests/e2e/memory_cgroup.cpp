// Finding the test's own memory cgroup (version 1 or 2), making a limited child of it, and
// emptying and removing that child at the end.
#include "memory_cgroup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string_view>
#include <thread>

#include "common/unique_fd.h"
#include "scratch_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the comma-separated `list` holds `item`.
bool hasItem(const std::string& list, std::string_view item) {
    std::istringstream in(list);
    for (std::string s; std::getline(in, s, ',');) {
        if (s == item) {
            return true;
        }
    }
    return false;
}

// Whether the blank-separated `list` (cgroup.controllers, cgroup.subtree_control) holds `item`.
bool hasWord(const std::string& list, std::string_view item) {
    std::istringstream in(list);
    for (std::string s; in >> s;) {
        if (s == item) {
            return true;
        }
    }
    return false;
}

// Writes `text` to the cgroup file `path`; 0, or the errno of the failure.
int writeValue(const fs::path& path, const std::string& text) {
    ovra::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return errno;
    }
    for (;;) {
        const ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n == static_cast<ssize_t>(text.size())) {
            return 0;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 ? errno : EIO;  // a cgroup file takes a value in one write or not at all
    }
}

// One line of /proc/self/mountinfo, the fields used here.
struct Mount {
    std::string root, point, options, type, superOptions;
};

std::vector<Mount> mounts() {
    std::vector<Mount> out;
    std::istringstream in(readFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        Mount m;
        std::string id, parent, device, field;
        f >> id >> parent >> device >> m.root >> m.point >> m.options;
        while (f >> field && field != "-") {  // optional fields, up to the separator
        }
        std::string source;
        f >> m.type >> source >> m.superOptions;
        out.push_back(m);
    }
    return out;
}

// `cgroupPath` (as /proc/self/cgroup shows it) under the mount `m` of its hierarchy.
fs::path under(const Mount& m, const std::string& cgroupPath) {
    const fs::path relative = fs::path(cgroupPath).lexically_relative(m.root);
    if (relative.empty() || relative == "." || relative.native().starts_with("..")) {
        return m.point;
    }
    return fs::path(m.point) / relative;
}

struct Place {
    fs::path dir;
    int version = 0;
};

// The test's own memory cgroup: version 1's memory hierarchy, else version 2's unified one
// where its controller reaches this cgroup. Empty, with the reason in `whyNot`, when neither.
Place ownMemoryCgroup(std::string& whyNot) {
    std::string v1Path, v2Path;
    bool v2 = false;
    std::istringstream in(readFile("/proc/self/cgroup"));
    for (std::string line; std::getline(in, line);) {  // "hierarchy:controllers:path"
        const std::size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(a + 1, b - a - 1);
        if (hasItem(controllers, "memory")) {
            v1Path = line.substr(b + 1);
        } else if (line.substr(0, a) == "0" && controllers.empty()) {
            v2Path = line.substr(b + 1);
            v2 = true;
        }
    }
    for (const Mount& m : mounts()) {
        if (!v1Path.empty() && m.type == "cgroup" && hasItem(m.superOptions, "memory")) {
            return {under(m, v1Path), 1};
        }
    }
    for (const Mount& m : mounts()) {
        if (v2 && m.type == "cgroup2") {
            const fs::path dir = under(m, v2Path);
            if (hasWord(readFile(dir / "cgroup.controllers"), "memory")) {
                return {dir, 2};
            }
            whyNot = "cgroup v2 at " + m.point + " without the memory controller for " +
                     dir.string() + ", and no cgroup v1 memory hierarchy";
            return {};
        }
    }
    whyNot = "neither a cgroup v1 memory hierarchy nor cgroup v2 is mounted";
    return {};
}

// Hands the memory controller down to the children of a version-2 cgroup; 0 or the errno
// (EBUSY where the cgroup holds processes of its own and is not the root, which is where a test
// usually runs: it then skips). It is left handed down, since another test may be using it.
int enableForChildren(const fs::path& dir) {
    if (hasWord(readFile(dir / "cgroup.subtree_control"), "memory")) {
        return 0;
    }
    return writeValue(dir / "cgroup.subtree_control", "+memory");
}

}  // namespace

std::unique_ptr<MemoryCgroup> MemoryCgroup::make(std::uint64_t limitBytes, std::string& whyNot) {
    const Place own = ownMemoryCgroup(whyNot);
    if (own.version == 0) {
        return nullptr;
    }
    if (own.version == 2) {
        if (const int e = enableForChildren(own.dir)) {
            whyNot = "enable the memory controller for the children of " + own.dir.string() + ": " +
                     std::strerror(e);
            return nullptr;
        }
    }
    const fs::path path =
        own.dir / ("ovra-e2e-" + std::to_string(::getpid()) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    if (::mkdir(path.c_str(), 0755) != 0) {
        whyNot = "mkdir " + path.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<MemoryCgroup> cg(new MemoryCgroup(path, own.version));
    const std::string limit = std::to_string(limitBytes);
    const fs::path limitFile = path / (own.version == 1 ? "memory.limit_in_bytes" : "memory.max");
    if (const int e = writeValue(limitFile, limit)) {
        whyNot = "write " + limitFile.string() + ": " + std::strerror(e);
        return nullptr;
    }
    // Without swap in the limit an allocation would go to swap rather than to the killer. The
    // files exist only where the kernel accounts for swap, which it then limits.
    if (own.version == 1) {
        writeValue(path / "memory.swappiness", "0");
        if (fs::exists(path / "memory.memsw.limit_in_bytes")) {
            writeValue(path / "memory.memsw.limit_in_bytes", limit);
        }
    } else if (fs::exists(path / "memory.swap.max")) {
        writeValue(path / "memory.swap.max", "0");
    }
    if (!cg->oomKills()) {
        whyNot = "the kernel does not count the out-of-memory kills of " + path.string() +
                 " (Linux 4.13)";
        return nullptr;
    }
    return cg;
}

MemoryCgroup::~MemoryCgroup() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (std::vector<pid_t> left = processes(); !left.empty(); left = processes()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << left.size() << " processes left in " << path_ << " after SIGKILL";
            return;
        }
        for (pid_t pid : left) {
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(10ms);
    }
    // The last process may still be leaving the cgroup (EBUSY) for a moment after it is gone
    // from cgroup.procs.
    while (::rmdir(path_.c_str()) != 0) {
        if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "rmdir " << path_ << ": " << std::strerror(errno);
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

std::vector<pid_t> MemoryCgroup::processes() const {
    std::vector<pid_t> out;
    std::istringstream in(readFile(procsFile()));
    for (long pid; in >> pid;) {
        out.push_back(static_cast<pid_t>(pid));
    }
    return out;
}

std::uint64_t MemoryCgroup::usage() const {
    std::istringstream in(
        readFile(path_ / (version_ == 1 ? "memory.usage_in_bytes" : "memory.current")));
    std::uint64_t bytes = 0;
    in >> bytes;
    return bytes;
}

std::optional<long long> MemoryCgroup::oomKills() const {
    std::istringstream in(
        readFile(path_ / (version_ == 1 ? "memory.oom_control" : "memory.events")));
    for (std::string key; in >> key;) {
        long long n = 0;
        if (!(in >> n)) {
            break;
        }
        if (key == "oom_kill") {
            return n;
        }
    }
    return std::nullopt;
}

}  // namespace e2e
