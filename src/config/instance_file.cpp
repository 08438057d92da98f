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

// Fills `buf` from the kernel's random source, which getrandom may hand out in pieces.
Status fillRandom(std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::getrandom(buf.data() + got, buf.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error::fromErrno("getrandom", errno);
        }
        got += static_cast<std::size_t>(n);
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
