/*
 * Turns POSIX file calls into error values. Reading and directory creation run inside
 * orOutOfMemory under a step text naming call and path, while writeAll builds no text and returns
 * a bare errno. makeDirectories hands each prefix of the path to makeOne, which consults
 * isDirectory when the name is already taken.
 */
#include "common/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/out_of_memory.h"
#include "common/unique_fd.h"

namespace ovra {
namespace {

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status makeOne(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) {
        return {};
    }
    // Saved first, because the stat in isDirectory may overwrite errno.
    int err = errno;
    if (err == EEXIST) {
        if (isDirectory(path)) {
            return {};
        }
        err = ENOTDIR;
    }
    return Error::fromErrno("mkdir " + path, err);
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return Error::fromErrno("open " + path, errno);
    }
    // Run as one piece so that a file too large to hold (its size reserved up front fails, or
    // an endless one outgrows the memory) is freed before its error is built.
    return orOutOfMemory("read " + path, [&]() -> Result<std::string> {
        std::string data;
        struct stat st {};
        // The size only spares regrowth: the loop reads until end of file, so a file that has
        // since changed size is still read to its end.
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            data.reserve(static_cast<std::size_t>(st.st_size) + 1);
        }
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return Error::fromErrno("read " + path, errno);
            }
            if (n == 0) {
                return data;
            }
            data.append(chunk, static_cast<std::size_t>(n));
        }
    });
}

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Retrying a write that took nothing could loop forever, as `data` would not shrink.
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

Status makeDirectories(const std::string& path, mode_t mode) {
    return orOutOfMemory("mkdir " + path, [&]() -> Status {
        if (isDirectory(path)) {
            return {};
        }
        // Each prefix ending before a slash is a parent; create them from the top down.
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            // In "a//b/c" the slash at 1 gives "a"; the one at 2 would only give "a/" again.
            if (slash > 0 && path[slash - 1] == '/') {
                continue;
            }
            if (Status err = makeOne(path.substr(0, slash), mode); !err) {
                return err;
            }
        }
        // With a trailing slash, as in "a/b/", the loop has already made "a/b", and makeOne
        // accepts the existing directory.
        return makeOne(path, mode);
    });
}

}  // namespace ovra
