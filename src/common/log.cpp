#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace ovra {
namespace {

constexpr std::size_t kStampLen = 20;  // "YYYY/MM/DD HH:MM:SS "

void formatStamp(std::time_t when, char (&out)[kStampLen + 1]) {
    std::tm tm{};
    localtime_r(&when, &tm);
    auto field = [](int v, unsigned mod) { return static_cast<unsigned>(v) % mod; };
    std::snprintf(out, sizeof out, "%04u/%02u/%02u %02u:%02u:%02u ",
                  field(tm.tm_year + 1900, 10000), field(tm.tm_mon + 1, 100),
                  field(tm.tm_mday, 100), field(tm.tm_hour, 100), field(tm.tm_min, 100),
                  field(tm.tm_sec, 100));
}

// The logger's state: where lines go, and the stamp of the last second logged, which is reused
// while the clock stays in that second.
struct Logger {
    std::mutex mu;
    int fd = STDERR_FILENO;
    std::time_t stampSecond = -1;
    char stamp[kStampLen + 1] = {};
};

Logger& logger() {
    static Logger l;
    return l;
}

void writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // dropped: EPIPE, ENOSPC, EBADF...
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
    char stamp[kStampLen + 1];
    formatStamp(when, stamp);
    std::string line(stamp, kStampLen);
    line.append(message);
    if (line.back() != '\n') {
        line.push_back('\n');
    }
    return line;
}

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::string line;
    line.reserve(kStampLen + message.size() + 1);
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    if (now != l.stampSecond) {
        formatStamp(now, l.stamp);
        l.stampSecond = now;
    }
    line.append(l.stamp, kStampLen).append(message);
    if (message.empty() || message.back() != '\n') {
        line.push_back('\n');
    }
    writeAll(l.fd, line.data(), line.size());
}

void logf(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof buf) {
        logLine(std::string_view(buf, static_cast<std::size_t>(n)));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.pop_back();
    logLine(big);
}

void setLogOutput(int fd) {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    l.fd = fd;
}

}  // namespace ovra
