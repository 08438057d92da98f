// /proc readers, unused users, ownership and tmpfs mounts for the stress tests.
#include "stress_test.h"

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

namespace stress {
namespace {

// Reads process facts out of /proc, runs probes and idle processes under other user ids, and
// mounts tmpfs, so that a test can put the launcher in hostile surroundings and watch it.
// childrenOf parses the numeric /proc entries, lingeringZombies samples its result twice, and
// UserProcesses counts tasks through footprintOf. UserReach asks a forked child, which has become
// the user, what that user can reach, and copies the programs only when something is out of reach.
// Failing fork, mount and lchown calls throw std::system_error, while unusable /proc data gives an
// empty optional.
std::optional<ProcStat> statOf(const std::string& pid) {
    const std::string text = readFile("/proc/" + pid + "/stat");
    // The command name may itself hold parentheses and spaces, so the search runs from the end: in
    // "7 (a) b) S 1" the last ')' closes the name, and the state starts two characters on.
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 4 > text.size()) {
        return std::nullopt;
    }
    std::istringstream rest(text.substr(paren + 2));
    ProcStat s;
    s.pid = static_cast<pid_t>(std::stol(pid));
    rest >> s.state >> s.ppid;
    return s;
}

// Finds `key` only at the start of a line, which is why the caller puts a newline before the text:
// the first line can match too. Gives -1 when the key is missing. std::stol skips the blanks and
// stops at the unit, so "VmRSS:  812 kB" gives 812.
long statusField(const std::string& status, const std::string& key) {
    const std::size_t at = status.find("\n" + key + ":");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + key.size() + 2));
}

bool uidInUse(uid_t uid) {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) {
        return true;
    }
    bool used = false;
    while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        // A process that ends between readdir and stat makes stat fail and is passed over.
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9' &&
            ::stat(("/proc/" + std::string(e->d_name)).c_str(), &st) == 0 && st.st_uid == uid) {
            used = true;
            break;
        }
    }
    ::closedir(d);
    return used;
}

}  // namespace

std::vector<ProcStat> childrenOf(pid_t parent) {
    std::vector<ProcStat> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) {
        return out;
    }
    while (const dirent* e = ::readdir(d)) {
        // "self" has to go here: it has a stat file that parses, but its name would make std::stol
        // in statOf throw.
        if (e->d_name[0] < '1' || e->d_name[0] > '9') {
            continue;
        }
        if (const auto s = statOf(e->d_name); s && s->ppid == parent) {
            out.push_back(*s);
        }
    }
    ::closedir(d);
    return out;
}

std::vector<pid_t> lingeringZombies(pid_t parent, std::chrono::steady_clock::duration grace) {
    std::vector<pid_t> zombies;
    for (const auto& c : childrenOf(parent)) {
        if (c.state == 'Z') {
            zombies.push_back(c.pid);
        }
    }
    // Without a zombie in the first look there is nothing to confirm, so the grace period is not
    // slept through.
    if (zombies.empty()) {
        return zombies;
    }
    std::this_thread::sleep_for(grace);
    std::vector<pid_t> lingering;
    for (pid_t pid : zombies) {
        const auto s = statOf(std::to_string(pid));
        // The parent is compared again because the pid may have passed to another process during
        // the sleep.
        if (s && s->state == 'Z' && s->ppid == parent) {
            lingering.push_back(pid);
        }
    }
    return lingering;
}

bool waitGoneFrom(pid_t pid, const std::filesystem::path& dir,
                  std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::error_code ec;
        // The kernel gives the resolved absolute path, so `dir` must be absolute and free of
        // symbolic links, or the comparison below ends the wait at once. An error in reading the
        // link also counts as gone.
        const auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
        if (waitGone(pid, std::chrono::seconds(0)) || ec || cwd != dir) {
            return true;
        }
        // Checked after the look at the process, so even a zero timeout looks once.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<Footprint> footprintOf(pid_t pid) {
    const std::string p = "/proc/" + std::to_string(pid);
    const std::string status = "\n" + readFile(p + "/status");
    std::error_code ec;
    Footprint f;
    for (auto it = std::filesystem::directory_iterator(p + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++f.fds;
    }
    f.threads = statusField(status, "Threads");
    f.rssKb = statusField(status, "VmRSS");
    // A missing VmRSS line, as for a zombie, only leaves rssKb at -1; the figures are given up
    // when the descriptors cannot be listed or the thread count is missing.
    if (ec || f.threads < 0) {
        return std::nullopt;
    }
    return f;
}

uid_t unusedUid() {
    // Far above the ranges distributions hand out; random, so that parallel tests differ.
    static std::atomic<unsigned> salt{std::random_device{}()};
    for (;;) {
        // Ids run from 200000 to 299999. The step 7919 shares no factor with 100000, so ids do not
        // repeat within 100000 steps unless the counter wraps: a salt of 5 gives 200005, then
        // 207924.
        const auto uid = static_cast<uid_t>(200000 + (salt.fetch_add(7919) % 100000));
        if (!uidInUse(uid)) {
            return uid;
        }
    }
}

namespace {

// The index of the first of `paths` that user `uid` cannot reach (search or execute, through
// every directory on the way), paths.size() when it reaches them all, and paths.size() + 1
// when the check could not become that user.
std::size_t firstUnreachable(uid_t uid, const std::vector<std::string>& paths) {
    // Changing the user cannot be undone and would hit the whole test process, so a child does it
    // and reports through its exit status.
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {  // only async-signal-safe calls: the test has threads
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        // Root's supplementary groups would otherwise still grant access.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            ::_exit(255);
        }
        std::size_t i = 0;
        // access() judges by the real user id, which setuid has changed as well. The index is held
        // to 250 so that it fits an exit status and leaves 255 for failure.
        while (i < paths.size() && i < 250 && ::access(paths[i].c_str(), X_OK) == 0) {
            ++i;
        }
        ::_exit(static_cast<int>(i));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    // With three paths, exit status 1 gives index 1, 3 means all were reached, and 255 gives 4.
    return code == 255 ? paths.size() + 1 : static_cast<std::size_t>(code);
}

// The topmost directory on the way to `program` that user `uid` cannot search; empty when
// there is none.
std::filesystem::path topUnreachable(uid_t uid, const std::filesystem::path& program) {
    std::vector<std::string> dirs;
    // Puts each parent in front, so "/a/b/prog" gives "/", "/a", "/a/b" and the first failure is
    // the topmost one. The root is its own parent, hence the break.
    for (auto p = program.parent_path(); !p.empty(); p = p.parent_path()) {
        dirs.insert(dirs.begin(), p.string());
        if (p == p.root_path()) {
            break;
        }
    }
    const std::size_t i = firstUnreachable(uid, dirs);
    return i < dirs.size() ? std::filesystem::path(dirs[i]) : std::filesystem::path();
}

}  // namespace

UserReach::UserReach(uid_t uid, const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const std::vector<std::string> programs{OVRA_REAL_LAUNCHER_PATH, kServerProgram,
                                            kClientProgram};
    std::vector<std::string> all = programs;
    all.push_back(dir.string());
    const std::size_t bad = firstUnreachable(uid, all);
    if (bad == all.size()) {
        return;
    }
    if (bad > all.size()) {
        problem_ = "the test could not become that user";
        return;
    }
    for (const auto& program : programs) {
        const fs::path top = topUnreachable(uid, program);
        // The copies are mounted over a single directory, so all blocked programs must share it.
        if (!top.empty() && !at_.empty() && top != at_) {
            problem_ = "the launcher and the stand-ins lie under different private directories";
            return;
        }
        at_ = top.empty() ? at_ : top;
    }
    // With at_ empty it is `dir` itself that is out of reach, and copies do not help. A `dir`
    // below at_ would be hidden by the mount: "/root/t" relative to "/root" is "t", whereas
    // "/tmp/t" gives "../tmp/t" and passes.
    if (at_.empty() || !dir.lexically_relative(at_).string().starts_with("..")) {
        problem_ = "it cannot reach " + all[bad] + ", and copies cannot be mounted for it";
        at_.clear();
        return;
    }
    std::string tmpl = (fs::temp_directory_path() / "ovra-reach-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    }
    mirror_ = tmpl;
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
    // mkdtemp creates the directory with mode 0700, which would shut the user out.
    fs::permissions(mirror_, open);
    for (const auto& program : programs) {
        // Keeps the path below at_: with at_ "/root", "/root/b/prog" is copied to "b/prog" in the
        // mirror and appears at its old path once mounted.
        const fs::path copy = mirror_ / fs::path(program).lexically_relative(at_);
        fs::create_directories(copy.parent_path());
        // The umask may have narrowed the new directories, so each one up to the mirror is opened
        // explicitly.
        for (auto p = copy.parent_path(); p != mirror_; p = p.parent_path()) {
            fs::permissions(p, open);
        }
        fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, open);
    }
}

UserReach::~UserReach() {
    if (!mirror_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(mirror_, ec);
    }
}

std::vector<std::pair<std::string, std::string>> UserReach::env() const {
    if (mirror_.empty()) {
        return {};
    }
    return {{"OVRA_STRESS_MIRROR", mirror_.string()}, {"OVRA_STRESS_MIRROR_AT", at_.string()}};
}

void chownTree(const std::filesystem::path& path, uid_t uid) {
    if (::lchown(path.c_str(), uid, uid) != 0) {
        throw std::system_error(errno, std::generic_category(), "lchown " + path.string());
    }
    // symlink_status does not follow links, so a link to a directory is chowned itself but never
    // descended into.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
        for (const auto& e : std::filesystem::directory_iterator(path)) {
            chownTree(e.path(), uid);
        }
    }
}

UserProcesses::UserProcesses(uid_t uid, int n) {
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0) {
            // The destructor does not run when the constructor throws, so the children already
            // started are ended here.
            end();
            throw std::system_error(errno, std::generic_category(), "fork");
        }
        if (pid == 0) {  // only async-signal-safe calls: the test has threads
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
                ::_exit(125);
            }
            // An uninstrumented program: a sanitizer runtime would add a thread of its own.
            char sleepName[] = "sleep";
            char forever[] = "infinity";
            char* const argv[] = {sleepName, forever, nullptr};
            ::execv("/bin/sleep", argv);
            // Reached only when exec fails; the child then idles by itself and still counts as a
            // process of the user.
            for (;;) {
                ::pause();
            }
        }
        pids_.push_back(pid);
    }
}

long UserProcesses::tasks() const {
    long n = 0;
    for (pid_t pid : pids_) {
        const auto f = footprintOf(pid);
        // A child without figures is still unreaped until end(), so it counts as one task.
        n += f ? f->threads : 1;
    }
    return n;
}

void UserProcesses::end() {
    // All are signalled before the first wait, so they die side by side. Their pids cannot be
    // reused before they are reaped.
    for (pid_t pid : pids_) {
        ::kill(pid, SIGKILL);
    }
    for (pid_t pid : pids_) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // Makes a second call, such as the destructor's after an explicit end(), do nothing.
    pids_.clear();
}

TmpfsMount::TmpfsMount(const std::filesystem::path& at, const std::string& options)
    : at_(at), options_(options) {
    std::filesystem::create_directories(at_);
    if (::mount("ovra-stress", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options_.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "mount tmpfs " + at_.string());
    }
}

// MNT_DETACH takes the mount out of the tree even while a process still uses it, where a plain
// unmount would fail as busy.
TmpfsMount::~TmpfsMount() {
    ::umount2(at_.c_str(), MNT_DETACH);
}

void TmpfsMount::remountReadOnly() {
    // The flags of a remount replace the earlier ones, so MS_NOSUID and MS_NODEV are repeated.
    if (::mount("ovra-stress", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                options_.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "remount " + at_.string());
    }
}

bool canMountTmpfs() {
    static const bool can = [] {
        if (::geteuid() != 0) {
            return false;
        }
        ScratchDir probe;
        try {
            // Root in a container may lack the right to mount, so only a real mount tells. It is
            // detached before `probe` goes, being destroyed first.
            TmpfsMount m(probe.path() / "m", "size=4k");
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }();
    return can;
}

std::vector<LogLine> matching(const LauncherProcess& l, const std::regex& re, std::size_t from) {
    std::vector<LogLine> out;
    for (const auto& line : l.lines()) {
        if (line.index >= from && std::regex_match(line.message(), re)) {
            out.push_back(line);
        }
    }
    return out;
}

std::vector<pid_t> startedPids(const LauncherProcess& l) {
    static const std::regex started(R"(started \S+ \(pid (\d+)\))");
    std::vector<pid_t> pids;
    for (const auto& line : l.lines()) {
        std::smatch m;
        const std::string msg = line.message();
        if (std::regex_match(msg, m, started)) {
            pids.push_back(static_cast<pid_t>(std::stol(m[1].str())));
        }
    }
    return pids;
}

void expectStartUpError(LauncherProcess& l, const std::string& message) {
    EXPECT_EQ(l.waitExit(), "exit status 1") << l.transcript();
    const auto lines = l.lines();
    // Guards lines.back() below. A failed ASSERT returns from this function only; the calling test
    // goes on.
    ASSERT_FALSE(lines.empty()) << l.transcript();
    EXPECT_TRUE(std::regex_match(lines.back().message(), std::regex(message)))
        << "expected /" << message << "/\n"
        << l.transcript();
}

}  // namespace stress
