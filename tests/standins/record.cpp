// The stand-in's start and end records: gathering the inherited state from /proc and writing
// each record atomically (temporary name, then rename).
#include "record.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fd.h"

namespace standin {
namespace {

std::string readLink(const std::string& path) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink does not terminate the buffer, so the length comes from `n`. A failure becomes text
    // such as "?Permission denied", which keeps the entry in the record.
    return n < 0 ? std::string("?") + std::strerror(errno) : std::string(buf, std::size_t(n));
}

// The open descriptors, without the one that lists them.
std::vector<int> openFds() {
    std::vector<int> fds;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) {
        return fds;
    }
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        // Skips "." and "..", which atoi would turn into a false descriptor 0.
        if (e->d_name[0] == '.') {
            continue;
        }
        const int fd = std::atoi(e->d_name);
        if (fd != own) {
            fds.push_back(fd);
        }
    }
    ::closedir(d);
    // The order of directory entries is not guaranteed; sorting makes the record's list
    // predictable.
    std::sort(fds.begin(), fds.end());
    return fds;
}

// The value of the `key:` line of /proc/self/status, blanks trimmed.
std::string statusField(const std::string& status, std::string_view key) {
    // The leading newline ties the key to the start of a line, and the one put before `status`
    // lets the first line match too.
    const std::string prefix = "\n" + std::string(key) + ":";
    const std::size_t at = ("\n" + status).find(prefix);
    if (at == std::string::npos) {
        return "?";
    }
    // `at` counts in the string with the extra newline, so one is taken off to index `status`. For
    // "SigBlk:\t0", `at` is 0 and the prefix has 8 characters, giving 7, the tab after the colon.
    std::size_t i = at + prefix.size() - 1;
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) {
        ++i;
    }
    return status.substr(i, status.find('\n', i) - i);
}

std::string join(const std::vector<int>& v) {
    std::string s;
    for (int x : v) {
        s += (s.empty() ? "" : ",") + std::to_string(x);
    }
    return s;
}

std::string recordBase(const std::string& dir, const std::string& program) {
    // The pid keeps instances of one program apart in a shared directory, and gives the start and
    // term records of one process the same stem.
    return dir + "/" + program + "-" + std::to_string(::getpid());
}

// Writes `text` to `path` via a hidden temporary name in the same directory.
bool publish(const std::string& path, const std::string& text) {
    const std::size_t slash = path.rfind('/');
    // "/r/ovra-server-7.start" is written as "/r/.ovra-server-7.start.part"; staying in one
    // directory keeps the rename within one file system.
    const std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".part";
    {
        // The inner scope closes the descriptor before the rename below.
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid() || !writeAll(fd.get(), text)) {
            std::fprintf(stderr, "stand-in: write %s: %s\n", tmp.c_str(), std::strerror(errno));
            return false;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "stand-in: rename %s: %s\n", tmp.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

Inherited takeInherited() {
    Inherited in;
    // Must come before the status file is read, so that the list holds only what was inherited.
    // The directory stream is closed again by the time the links are read.
    in.fds = openFds();
    for (int fd : in.fds) {
        // Pushed in the order of `fds`, since writeStartRecord pairs the two vectors by index.
        in.fdTargets.push_back(readLink("/proc/self/fd/" + std::to_string(fd)));
    }
    std::string status;
    // The result is not checked: if the read fails before a field's line arrives, statusField
    // gives "?" for it.
    readFile("/proc/self/status", status);
    in.sigBlk = statusField(status, "SigBlk");
    in.sigIgn = statusField(status, "SigIgn");
    in.sigCgt = statusField(status, "SigCgt");
    return in;
}

std::string quote(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up reach the hex branch as 128 to 255 rather than as
    // negative numbers.
    for (unsigned char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += char(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            // Room for the backslash, the x, two digits and the terminating null. A newline comes
            // out as \x0a, so a quoted text never breaks its record line.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

bool writeStartRecord(const std::string& dir, const StartRecord& r) {
    std::string t;
    auto line = [&t](const std::string& key, const std::string& value) {
        // Nothing is escaped here, so callers pass free text through quote() first.
        t += key + "=" + value + "\n";
    };
    line("program", r.program);
    line("pid", std::to_string(::getpid()));
    line("ppid", std::to_string(::getppid()));
    line("pgid", std::to_string(::getpgrp()));
    line("sid", std::to_string(::getsid(0)));
    line("cwd", quote(readLink("/proc/self/cwd")));
    line("argc", std::to_string(r.argv.size()));
    for (std::size_t i = 0; i < r.argv.size(); ++i) {
        line("argv" + std::to_string(i), quote(r.argv[i]));
    }
    line("config.path", quote(r.configPath));
    // The key tells a reader whether the text is the file's content or the reason it could not be
    // read.
    line(r.configRead ? "config" : "config.error", quote(r.config));
    line("fds", join(r.inherited.fds));
    for (std::size_t i = 0; i < r.inherited.fds.size(); ++i) {
        // Keys carry the descriptor number, not the position: descriptors 0 and 5 give fd0 and
        // fd5.
        line("fd" + std::to_string(r.inherited.fds[i]), quote(r.inherited.fdTargets[i]));
    }
    line("SigBlk", r.inherited.sigBlk);
    line("SigIgn", r.inherited.sigIgn);
    line("SigCgt", r.inherited.sigCgt);
    // 0 means that no orphan was asked for or that leaving one failed; the line is then left out.
    if (r.orphan > 0) {
        line("orphan", std::to_string(r.orphan));
    }
    return publish(recordBase(dir, r.program) + ".start", t);
}

// Allocates and does file work, so run() calls it after waitForTerm has returned, not from the
// signal handler.
bool writeTermRecord(const std::string& dir, const std::string& program) {
    return publish(
        recordBase(dir, program) + ".term",
        "program=" + program + "\npid=" + std::to_string(::getpid()) + "\nsignal=TERM\n");
}

}  // namespace standin
