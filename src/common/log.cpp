// Lines are stamped when logged. Until startLogWriter() they are written at once, under the
// logger's lock; after it, a writer task writes them and a logging task only appends to a
// bounded buffer, so that a standard error that blocks (a full pipe nobody drains) never
// blocks a task that logs while it holds a record's lock. Lines that do not fit the buffer
// are dropped and counted, and the count is logged once output flows again.
//
// After each write the writer lingers a few milliseconds for more lines before it sleeps, and
// lines logged meanwhile do not wake it: a burst (a thousand starts, or stops) then costs one
// write per linger instead of a wakeup, a context switch and a write per line. Only a flush or
// a buffer filling up ends the linger early. An idle launcher still never wakes: the linger
// follows a write, and once it passes with nothing to write the writer sleeps until woken.
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "common/file_system.h"
#include "common/task.h"

namespace ovra {
namespace {

constexpr std::size_t kStampLen = 20;  // "YYYY/MM/DD HH:MM:SS "
constexpr std::size_t kMaxPending = 1024 * 1024;
constexpr auto kLinger = std::chrono::milliseconds(5);
constexpr std::size_t kWakeWhileLingering = kMaxPending / 4;

void formatStamp(std::time_t when, char (&out)[kStampLen + 1]) {
    std::tm tm{};
    localtime_r(&when, &tm);
    auto field = [](int v, unsigned mod) { return static_cast<unsigned>(v) % mod; };
    std::snprintf(out, sizeof out, "%04u/%02u/%02u %02u:%02u:%02u ",
                  field(tm.tm_year + 1900, 10000), field(tm.tm_mon + 1, 100),
                  field(tm.tm_mday, 100), field(tm.tm_hour, 100), field(tm.tm_min, 100),
                  field(tm.tm_sec, 100));
}

/// One whole line: the stamp, the message, and a newline unless the message ends with one.
void appendStamped(std::string& out, const char* stamp, std::string_view message) {
    out.append(stamp, kStampLen).append(message);
    if (message.empty() || message.back() != '\n') {
        out.push_back('\n');
    }
}

struct Logger {
    std::mutex mu;
    std::condition_variable wake;  // the writer: lines are pending
    std::condition_variable idle;  // flushers: everything pending has been written
    int fd = STDERR_FILENO;
    bool async = false;
    bool writing = false;
    bool lingering = false;
    int flushers = 0;  // flushLog calls waiting
    std::string pending;
    std::size_t dropped = 0;
    // The stamp of the last second logged, reused while the clock stays in that second.
    std::time_t stampSecond = -1;
    char stamp[kStampLen + 1] = {};

    void appendLine(std::string& out, std::time_t now, std::string_view message) {
        if (now != stampSecond) {
            formatStamp(now, stamp);
            stampSecond = now;
        }
        appendStamped(out, stamp, message);
    }

    bool drained() const { return pending.empty() && dropped == 0 && !writing; }

    void writerLoop() {
        std::unique_lock lock(mu);
        for (;;) {
            wake.wait(lock, [this] { return !pending.empty() || dropped > 0; });
            std::string batch;
            batch.swap(pending);
            if (dropped > 0) {
                appendLine(batch, std::time(nullptr),
                           "log: " + std::to_string(dropped) + " lines dropped");
                dropped = 0;
            }
            writing = true;
            const int out = fd;
            lock.unlock();
            (void)writeAll(out, batch);  // a failed write drops the batch: EPIPE, ENOSPC...
            lock.lock();
            writing = false;
            if (drained()) {
                idle.notify_all();
            }
            linger(lock);
        }
    }

    void linger(std::unique_lock<std::mutex>& lock) {
        lingering = true;
        wake.wait_for(lock, kLinger, [this] {
            return dropped > 0 ||
                   (!pending.empty() && (flushers > 0 || pending.size() >= kWakeWhileLingering));
        });
        lingering = false;
    }

    /// Whether a line just appended must wake the writer: when it finds the writer asleep
    /// with nothing pending (an earlier line has woken it otherwise), or lingering with the
    /// buffer filling up. A writer that is writing takes the new lines when it comes back.
    bool mustWake(bool wasEmpty) const {
        if (writing) {
            return false;
        }
        return lingering ? pending.size() >= kWakeWhileLingering : wasEmpty;
    }
};

Logger& logger() {
    static Logger* l = new Logger;  // never destroyed: the writer may outlive main
    return *l;
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
    char stamp[kStampLen + 1];
    formatStamp(when, stamp);
    std::string line;
    appendStamped(line, stamp, message);
    return line;
}

void logLine(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    Logger& l = logger();
    std::unique_lock lock(l.mu);
    if (!l.async) {
        std::string line;
        line.reserve(kStampLen + message.size() + 1);
        l.appendLine(line, now, message);
        (void)writeAll(l.fd, line);  // a failed write drops the line
        return;
    }
    if (l.pending.size() + kStampLen + message.size() + 1 > kMaxPending) {
        ++l.dropped;
        return;
    }
    const bool wasEmpty = l.pending.empty();
    l.appendLine(l.pending, now, message);
    const bool wake = l.mustWake(wasEmpty);
    lock.unlock();
    if (wake) {
        l.wake.notify_one();  // unlocked: the writer does not wake only to wait for the lock
    }
}

namespace {

void logFormatted(const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    char buf[512];
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): `ap` comes started from logf.
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) {
        logLine(std::string_view(buf, static_cast<std::size_t>(n)));
    } else if (n >= 0) {
        std::string big(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, again);
        big.pop_back();
        logLine(big);
    }
    va_end(again);
}

}  // namespace

void logf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    logFormatted(fmt, ap);
    va_end(ap);
}

Status startLogWriter() {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    if (l.async) {
        return {};
    }
    if (Status err = startTask([&l] { l.writerLoop(); }); !err) {
        return err;
    }
    l.async = true;
    return {};
}

bool flushLog(std::chrono::steady_clock::duration limit) {
    Logger& l = logger();
    std::unique_lock lock(l.mu);
    ++l.flushers;
    l.wake.notify_one();  // out of its linger
    const bool done = l.idle.wait_for(lock, limit, [&l] { return l.drained(); });
    --l.flushers;
    return done;
}

void setLogOutput(int fd) {
    flushLog(std::chrono::seconds(5));
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    l.fd = fd;
}

}  // namespace ovra
