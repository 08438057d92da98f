// The end-to-end fixture: scratch directory, config, runs, and the clean-up that leaves no
// process behind.
#include "launcher_test.h"

#include <signal.h>

#include <algorithm>
#include <ostream>

namespace e2e {

// Each run goes through launch, which wraps the options for the chosen path and keeps the process
// in runs_ until the fixture is destroyed. The waiting helpers then read that run's log, and
// startedRecord uses the pid logged there to find the matching record in recordDir(). Failures are
// reported without throwing, so callers must check what comes back before using it. The destructor
// ends the runs first and then searches the records for survivors.
std::string programOf(const std::string& instanceName) {
    return instanceName.starts_with("server") ? "ovra-server" : "ovra-client";
}

// GoogleTest finds this by argument-dependent lookup, so a parameter prints as its name rather
// than as raw bytes.
void PrintTo(const ChildPath& p, std::ostream* os) {
    *os << p.name;
}

std::size_t pidfdsHeldBy(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A descriptor closed during the walk gives an empty path, which does not match and adds
        // 0.
        n += std::filesystem::read_symlink(e.path(), ec) == "anon_inode:[pidfd]";
    }
    return n;
}

LauncherTest::LauncherTest() {
    std::filesystem::create_directory(recordDir());
}

LauncherTest::~LauncherTest() {
    // The scratch directory is a member, so it outlives this body and the records can still be
    // read after the runs are gone.
    runs_.clear();
    killLeftovers();
}

void LauncherTest::writeConfig(std::string_view json) const {
    writeFile(dir() / "config.json", json);
}

LauncherProcess& LauncherTest::launch(const LaunchOptions& opts) {
    // Held by pointer, so references returned earlier stay valid when the vector grows.
    runs_.push_back(
        std::make_unique<LauncherProcess>(dir(), recordDir(), stdoutFile(), onPath(opts)));
    return *runs_.back();
}

LaunchOptions LauncherTest::onPath(const LaunchOptions& opts) const {
    LaunchOptions out = opts;
    if (path_.filter == nullptr) {
        return out;
    }
#ifdef OVRA_SECCOMP_WRAP_PATH
    // With filter "enosys" and a wrapper {"w"}, this gives {seccomp-wrap, "pidfds", "enosys",
    // "--", "w"}.
    out.wrapper = {OVRA_SECCOMP_WRAP_PATH, "pidfds", path_.filter, "--"};
    out.wrapper.insert(out.wrapper.end(), opts.wrapper.begin(), opts.wrapper.end());
#else
    ADD_FAILURE() << "the pid path needs seccomp-wrap, which this build does not name";
#endif
    return out;
}

std::optional<Record> LauncherTest::startedRecord(LauncherProcess& l, const std::string& name) {
    const auto pid = l.waitStarted(name);
    if (!pid) {
        ADD_FAILURE() << "no \"started " << name << " (pid N)\"\n" << l.transcript();
        return std::nullopt;
    }
    auto r = waitForRecord(recordDir(), programOf(name), *pid, kLineTimeout);
    if (!r) {
        ADD_FAILURE() << "no start record of " << name << " (pid " << *pid << ")\n"
                      << l.transcript();
    }
    return r;
}

std::string LauncherTest::instancePath(LauncherProcess& l, const std::string& name) {
    const auto line = l.waitForMessage(std::regex(escapeRegex(name) + " config -> (.*)"));
    if (!line) {
        ADD_FAILURE() << "no \"" << name << " config -> PATH\"\n" << l.transcript();
        return {};
    }
    const std::string msg = line->message();
    // The regex has already matched, so the arrow is there; 4 is the length of " -> ".
    return msg.substr(msg.find(" -> ") + 4);
}

void LauncherTest::stopOrderly(LauncherProcess& l, int sig) {
    l.signal(sig);
    EXPECT_TRUE(l.waitForExactMessage("all processes stopped", kExitTimeout)) << l.transcript();
    EXPECT_EQ(l.waitExit(), "exit status 0") << l.transcript();
}

std::vector<std::string> LauncherTest::instanceFiles() const {
    std::vector<std::string> names;
    if (std::filesystem::is_directory(tmpDir())) {
        for (const auto& e : std::filesystem::directory_iterator(tmpDir())) {
            names.push_back(e.path().filename().string());
        }
    }
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    return names;
}

// A stand-in that left the launcher's process group would escape the runs' clean-up; any
// recorded one still working in this test's directory is killed here.
void LauncherTest::killLeftovers() const {
    std::error_code ec;
    for (const Record& r : allRecords(recordDir())) {
        const auto cwd = std::filesystem::read_symlink("/proc/" + r.get("pid") + "/cwd", ec);
        // The directory check spares an unrelated process that has since been given a recorded
        // pid.
        if (!ec && cwd == dir()) {
            ::kill(r.pid(), SIGKILL);
        }
    }
}

}  // namespace e2e
