// Instance files: names from 16 random bytes, content written in one piece with mode 0644.
// A file is either written in full and closed cleanly, or its failure is returned and the file
// is removed: a full disk (ENOSPC, EDQUOT), an I/O error or a write that stops short never
// leaves an instance file behind empty or cut short.
#include "config/instance_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "common/file_system.h"
#include "common/log.h"
#include "common/out_of_memory.h"
#include "common/unique_fd.h"

namespace ovra {
namespace {

// getrandom's answer on a kernel before 3.17, and from a seccomp filter written for one.
constexpr int kNoGetrandom = ENOSYS;
constexpr const char* kRandomDevice = "/dev/urandom";

// Fills `buf` from getrandom (Linux 3.17), which may hand it out in pieces. Returns 0, or the
// errno of the call that failed.
int fillFromGetrandom(std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::getrandom(buf.data() + got, buf.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

// Fills `buf` from /dev/urandom, the same pool as getrandom's, read as often as it takes. A
// file that ends first (an empty file or /dev/null mounted in its place) is a failure, never
// bytes left as they were.
Status fillFromDevice(std::span<std::uint8_t> buf) {
    const std::string what = kRandomDevice;
    UniqueFd fd;
    do {
        fd.reset(::open(kRandomDevice, O_RDONLY | O_CLOEXEC));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) {
        return Error::fromErrno("open " + what, errno);
    }
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error::fromErrno("read " + what, errno);
        }
        if (n == 0) {
            return Error("read " + what + ": unexpected end of file");
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

// Fills `buf` from the kernel's random source: getrandom, which needs no descriptor and no
// /dev (a chroot or a bare container has none). Where it is missing (ENOSYS: a kernel before
// 3.17, or a filter that answers as one), the same bytes come from /dev/urandom, which does not
// wait for the pool's first seeding as getrandom does: on such a kernel that matters only in
// the first moments after boot. Any other failure of getrandom (EPERM from a filter that
// refuses it) is the source failing, as is a failure of the device after ENOSYS, named after
// getrandom's.
Status fillRandom(std::span<std::uint8_t> buf) {
    const int err = fillFromGetrandom(buf);
    if (err == 0) {
        return {};
    }
    Error failed = Error::fromErrno("getrandom", err);
    if (err != kNoGetrandom) {
        return failed;
    }
    if (Status device = fillFromDevice(buf); !device) {
        return Error(failed.text() + "; " + device.error().text());
    }
    return {};
}

// Removes `path`, whose write failed with `failure`. The failure is returned as it is; only if
// the file cannot be removed either does its text say so, after the failure's own.
Error removeFailed(const std::string& path, Error failure) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        return failure;
    }
    const char* why = strerrordesc_np(errno);
    return Error(failure.text() + "; remove " + path + ": " + (why ? why : "unknown error"));
}

// Creates or truncates `path`, writes `data` and closes it, reporting close's own failure
// (a delayed write error surfaces there on some file systems). A failure after the file was
// created removes it.
Status writeWholeFile(const std::string& path, std::string_view data) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        return Error::fromErrno("open " + path, errno);
    }
    if (int err = writeAll(fd.get(), data); err != 0) {
        fd.close();
        return removeFailed(path, Error::fromErrno("write " + path, err));
    }
    // EINTR from close still leaves the descriptor closed on Linux; it is not a failure.
    if (fd.close() != 0 && errno != EINTR) {
        return removeFailed(path, Error::fromErrno("close " + path, errno));
    }
    return {};
}

}  // namespace

std::string formatGUID(const std::array<std::uint8_t, 16>& bytes) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

std::string newGUID() {
    std::array<std::uint8_t, 16> bytes{};
    if (Status s = fillRandom(bytes); !s) {
        logf("failed to generate GUID: %s", s.error().text().c_str());
        flushLog(kExitLogStall);
        _exit(1);
    }
    return formatGUID(bytes);
}

Result<std::string> writeTempFile(const std::string& tmpDir, std::string_view data) {
    return orOutOfMemory("write temp file", [&]() -> Result<std::string> {
        std::string path = tmpDir + "/" + newGUID() + ".json";
        if (Status s = writeWholeFile(path, data); !s) {
            return Error::wrap("write temp file", std::move(s).takeError());
        }
        return path;
    });
}

}  // namespace ovra
