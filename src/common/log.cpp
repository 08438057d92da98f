// Lines are stamped when logged. From the first line after startLogWriter(), a writer thread of
// its own writes them and a logging thread only appends to a bounded buffer (1 MiB), so that a
// standard error that blocks (a full pipe nobody drains) never blocks a thread that logs while
// it holds a record's lock. Until then, and for as long as the system refuses the thread (the
// task limit reached), each line is written at once, under the logger's lock, by a write that
// never waits (common/nonblocking_write.h): a line the output cannot take at once is dropped and
// counted like a line the buffer had no room for. A refused thread is tried again with a line
// logged kWriterRetry or more after the refusal, so a limit that clears later still gets the
// thread, and a limit that does not costs one failed attempt a second at most.
//
// What reaches the output: each write(2) carries whole lines only, at most PIPE_BUF bytes in
// all, which a pipe takes atomically: the children write their own lines to the same pipe, and
// a larger write may be split around theirs. Only a line longer than PIPE_BUF goes alone, and
// may be split. A short write resumes with what is left. On EAGAIN (a standard error handed
// over non-blocking) the writer waits in poll until it is writable: the flags belong to the
// open file description the children share, so they are never changed. Lines that are lost,
// to a write error that does not clear (EPIPE, ENOSPC) or to the buffer being full, are
// counted and reported as "log: N lines dropped" with the next output that goes through. A
// line cut off by an error after part of it was written is ended with a newline before
// anything else is written, so that no line is ever glued to a fragment. Without the thread,
// a line of which the output took only a part (a line longer than PIPE_BUF, a socket) owes
// its rest, which goes out before anything else, at the next line or the flush; lines logged
// while it is owed are dropped and counted, so that the lines stay whole and in order.
//
// After each write the writer lingers a few milliseconds for more lines before it sleeps, and
// lines logged meanwhile do not wake it: a burst (a thousand starts, or stops) then costs one
// wakeup per linger instead of a wakeup, a context switch and a write per line. Only a flush or
// a buffer filling up ends the linger early. An idle launcher still never wakes: the linger
// follows a write, and once it passes with nothing to write the writer sleeps until woken.
#include "common/log.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "common/nonblocking_write.h"
#include "common/out_of_memory.h"

namespace ovra {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kStampLen = 20;  // "YYYY/MM/DD HH:MM:SS "
constexpr std::size_t kMaxPending = 1024 * 1024;
constexpr std::size_t kMaxWrite = PIPE_BUF;
constexpr auto kLinger = std::chrono::milliseconds(5);
constexpr std::size_t kWakeWhileLingering = kMaxPending / 4;
constexpr auto kWriterRetry = std::chrono::seconds(1);

// The writer only waits, formats a stamp and writes: a small stack is plenty. Sanitizers need
// more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kWriterStack = 1024 * 1024;
#else
constexpr std::size_t kWriterStack = 128 * 1024;
#endif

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

std::size_t countLines(std::string_view text) {
    std::size_t n = 0;
    for (char ch : text) {
        n += ch == '\n' ? 1 : 0;
    }
    return n;
}

/// The length of the whole lines at the front of `lines` that go out in one write: as many as
/// fit kMaxWrite bytes, or the first line alone when it is longer. `lines` ends with a newline.
std::size_t groupLength(std::string_view lines) {
    if (lines.size() <= kMaxWrite) {
        return lines.size();
    }
    if (std::size_t nl = lines.rfind('\n', kMaxWrite - 1); nl != std::string_view::npos) {
        return nl + 1;
    }
    const std::size_t nl = lines.find('\n', kMaxWrite);
    return nl == std::string_view::npos ? lines.size() : nl + 1;
}

/// Waits until `fd` can take a write; 0, or the errno of a failed poll.
int waitWritable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        if (::poll(&p, 1, -1) > 0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

/// The output as the writer sees it: its descriptor, what is owed to it before anything else,
/// and how many lost lines are still to be reported. Used by one thread at a time: under the
/// logger's lock until the writer thread runs, by the writer alone after.
class Output {
  public:
    explicit Output(int fd) : fd_(fd) {}

    /// Starts over on `fd`: what was owed or lost belongs to the previous output.
    void reset(int fd) {
        fd_ = fd;
        owed_.clear();
        owedLine_ = false;
        unreported_ = 0;
        direct_.reset();
    }

    /// Writes `lines` (whole lines), reports the lines lost before them, and then the
    /// `overflowed` lines that were dropped after them.
    void deliver(std::string_view lines, std::size_t overflowed) {
        if (unreported_ > 0 && reportDropped(unreported_)) {
            unreported_ = 0;
        }
        unreported_ += write(lines);
        if (overflowed > 0 && !reportDropped(overflowed)) {
            unreported_ += overflowed;
        }
    }

    /// One more attempt to report the lines lost so far, for when no further output will come
    /// (a flush at exit): if it fails too, there is nothing more to do.
    void reportLost() {
        if (unreported_ > 0 && reportDropped(unreported_)) {
            unreported_ = 0;
        }
    }

    /// When a write last took any bytes (the epoch until one does).
    Clock::time_point lastProgress() const {
        return Clock::time_point(Clock::duration(progress_.load(std::memory_order_relaxed)));
    }

    /// Without the writer thread: writes `line` (one whole line) if the output takes it at
    /// once, after what is owed and the report of lines lost before it; counts it as lost
    /// otherwise. Never waits.
    void offer(std::string_view line) {
        if (settleOwed() != Step::done || begin(line, true) != Step::done) {
            ++unreported_;
        }
    }

    /// Without the writer thread: counts a line lost before it was built, and tries to report.
    void lose() {
        ++unreported_;
        settleOwed();
    }

    /// Without the writer thread, for a flush: writes what is owed and reports the lines lost,
    /// waiting for the output as long as it takes something within `stall`. False when the
    /// rest of a line is still owed when it gives up.
    bool settle(Clock::duration stall) {
        auto deadline = Clock::now() + stall;
        for (;;) {
            const std::size_t owedBefore = owed_.size();
            const Step step = settleOwed();
            if (step != Step::blocked) {
                return true;
            }
            const auto now = Clock::now();
            if (owed_.size() != owedBefore) {
                deadline = now + stall;
            }
            if (now >= deadline) {
                return !owedLine_;
            }
            directWriter().waitWritable(
                std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
    }

  private:
    /// How far a write without waiting got: all of it, part of it (the rest is owed), or none
    /// of it for now; `failed` when an error lost it.
    enum class Step { done, blocked, failed };

    /// Writes `lines` in groups of whole lines; returns how many lines an error lost.
    std::size_t write(std::string_view lines) {
        while (!lines.empty()) {
            std::size_t written = 0;
            if (!owed_.empty()) {
                if (writeGroup(owed_, written) != 0) {
                    owe({}, false);  // the rest of a line is lost: its fragment is ended
                    return countLines(lines) + std::exchange(owedLost_, 0);
                }
                owed_.clear();
                owedLine_ = false;
            }
            const std::string_view group = lines.substr(0, groupLength(lines));
            if (writeGroup(group, written) != 0) {
                if (written > 0 && group[written - 1] != '\n') {
                    owed_ = "\n";
                }
                return countLines(lines.substr(written));
            }
            lines.remove_prefix(group.size());
        }
        return 0;
    }

    /// Writes all of `group`, through short writes, EINTR and EAGAIN: 0, or the errno that
    /// stopped it; `written` is how much went out.
    int writeGroup(std::string_view group, std::size_t& written) {
        written = 0;
        while (written < group.size()) {
            const ssize_t n = ::write(fd_, group.data() + written, group.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                progress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
                continue;
            }
            const int err = n < 0 ? errno : EIO;
            if (err == EINTR) {
                continue;
            }
            if (err != EAGAIN && err != EWOULDBLOCK) {
                return err;
            }
            if (const int pollErr = waitWritable(fd_); pollErr != 0) {
                return pollErr;
            }
        }
        return 0;
    }

    /// The stamped "log: N lines dropped" line, in `line`; its length.
    static std::size_t droppedLine(std::size_t n, char (&line)[96]) {
        char stamp[kStampLen + 1];
        formatStamp(std::time(nullptr), stamp);
        return static_cast<std::size_t>(
            std::snprintf(line, sizeof line, "%slog: %zu lines dropped\n", stamp, n));
    }

    /// Writes "log: N lines dropped"; true when it went out whole.
    bool reportDropped(std::size_t n) {
        char line[96];
        return write(std::string_view(line, droppedLine(n, line))) == 0;
    }

    NonBlockingWriter& directWriter() {
        if (!direct_) {
            direct_.emplace(fd_);
        }
        return *direct_;
    }

    /// Records `rest` as owed before anything else: the rest of a line of which a part went
    /// out (`isLine`: a logged line, counted as lost should its rest fail), or, for an empty
    /// rest or one there is no memory for, the newline that ends the fragment.
    void owe(std::string_view rest, bool isLine) {
        const bool wasLine = owedLine_;
        if (!rest.empty() && tryAllocating([&] { owed_.assign(rest); })) {
            owedLine_ = isLine;
            return;
        }
        owedLost_ += (isLine || wasLine) ? 1 : 0;
        owed_ = "\n";  // short enough to need no allocation
        owedLine_ = false;
    }

    /// Writes `line` without waiting: `done` when it all went out or its rest is owed,
    /// `blocked` when none of it went out, `failed` when an error lost it.
    Step begin(std::string_view line, bool isLine) {
        const ssize_t n = directWriter().write(line);
        if (n < 0) {
            return errno == EAGAIN ? Step::blocked : Step::failed;
        }
        progress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (static_cast<std::size_t>(n) < line.size()) {
            owe(line.substr(static_cast<std::size_t>(n)), isLine);
        }
        return Step::done;
    }

    /// Writes what is owed, then the report of the lines lost, without waiting: `done` when
    /// nothing stands before the next line any more.
    Step settleOwed() {
        if (!owed_.empty()) {
            const ssize_t n = directWriter().write(owed_);
            if (n < 0 && errno == EAGAIN) {
                return Step::blocked;
            }
            if (n < 0) {
                owe({}, false);  // the rest of a line is lost: its fragment is ended
                unreported_ += std::exchange(owedLost_, 0);
                return Step::failed;
            }
            owed_.erase(0, static_cast<std::size_t>(n));
            if (!owed_.empty()) {
                return Step::blocked;
            }
            owedLine_ = false;
        }
        unreported_ += std::exchange(owedLost_, 0);
        if (unreported_ == 0) {
            return Step::done;
        }
        char line[96];
        const Step step = begin(std::string_view(line, droppedLine(unreported_, line)), false);
        if (step == Step::done) {
            unreported_ = 0;
        }
        return step == Step::done && !owed_.empty() ? Step::blocked : step;
    }

    int fd_;
    // Bytes owed to the output before anything else: the rest of a line begun, or the newline
    // that ends a fragment an error left.
    std::string owed_;
    bool owedLine_ = false;     // `owed_` is the rest of a logged line, not yet counted
    std::size_t owedLost_ = 0;  // lines whose rest was lost, not yet added to `unreported_`
    std::size_t unreported_ = 0;
    std::atomic<Clock::rep> progress_{0};
    std::optional<NonBlockingWriter> direct_;  // writes without waiting, without the thread
};

struct Logger {
    std::mutex mu;
    std::condition_variable wake;      // the writer: lines are pending
    std::condition_variable progress;  // flushers: a batch was written
    Output out{STDERR_FILENO};
    int fd = STDERR_FILENO;  // the output lines go to from the next batch on
    bool fdChanged = false;  // `out` must start over on `fd` before the next batch
    bool async = false;
    // startLogWriter was called and no writer runs yet: one starts with the next line, or, once
    // refused, with the first line kWriterRetry after the refusal.
    bool writerWanted = false;
    bool writerRefused = false;
    Clock::time_point writerRefusedAt;
    bool writing = false;
    bool lingering = false;
    int flushers = 0;  // flushLog calls waiting
    std::string pending;
    std::size_t pendingLines = 0;
    std::size_t overflowed = 0;  // lines dropped since the writer last took the buffer
    // Lines logged, and lines written or dropped, since the start: a flush waits for the
    // second to reach what the first was when it began.
    std::uint64_t logged = 0;
    std::uint64_t settled = 0;
    // The stamp of the last second logged, reused while the clock stays in that second.
    std::time_t stampSecond = -1;
    char stamp[kStampLen + 1] = {};

    void appendLine(std::string& to, std::time_t now, std::string_view message) {
        if (now != stampSecond) {
            formatStamp(now, stamp);
            stampSecond = now;
        }
        appendStamped(to, stamp, message);
    }

    void useOutput() {
        if (fdChanged) {
            out.reset(fd);
            fdChanged = false;
        }
    }

    /// Writes one line at once, under the lock, without waiting for the output: before the
    /// writer thread runs.
    void writeNow(std::time_t now, std::string_view message) {
        useOutput();
        std::string line;
        if (tryAllocating([&] {
                line.reserve(kStampLen + message.size() + 1);
                appendLine(line, now, message);
            })) {
            out.offer(line);
        } else {
            out.lose();
        }
        ++settled;
    }

    /// Appends one line for the writer; false when it does not fit the buffer.
    bool append(std::time_t now, std::string_view message) {
        if (pending.size() + kStampLen + message.size() + 1 > kMaxPending) {
            return false;
        }
        const std::size_t before = pending.size();
        if (!tryAllocating([&] { appendLine(pending, now, message); })) {
            pending.resize(before);  // shrinking: no allocation
            return false;
        }
        ++pendingLines;
        return true;
    }

    void writerLoop() {
        std::unique_lock lock(mu);
        for (;;) {
            wake.wait(lock, [this] { return !pending.empty() || overflowed > 0; });
            std::string batch;
            batch.swap(pending);
            const std::size_t dropped = std::exchange(overflowed, 0);
            const std::size_t lines = std::exchange(pendingLines, 0) + dropped;
            useOutput();
            writing = true;
            lock.unlock();
            out.deliver(batch, dropped);
            batch = std::string();
            lock.lock();
            writing = false;
            settled += lines;
            if (flushers > 0) {
                progress.notify_all();
            }
            linger(lock);
        }
    }

    void linger(std::unique_lock<std::mutex>& lock) {
        lingering = true;
        wake.wait_for(lock, kLinger, [this] {
            return overflowed > 0 ||
                   (!pending.empty() && (flushers > 0 || pending.size() >= kWakeWhileLingering));
        });
        lingering = false;
    }

    /// Starts the writer thread if one was asked for and none runs yet, unless the system
    /// refused it less than kWriterRetry ago; lines are written at once until it runs.
    void startWriterIfWanted();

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
    static Logger* l = new Logger;  // never destroyed: the writer outlives main
    return *l;
}

void* runWriter(void*) {
    logger().writerLoop();
    return nullptr;
}

/// Starts the writer on a detached thread of its own with a small stack and every signal
/// blocked, so that no signal is ever handled on it.
Status startWriterThread() {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) {
        return Error::fromErrno("pthread_attr_init", rc);
    }
    pthread_attr_setstacksize(&attr, kWriterStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, runWriter, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return Error::fromErrno("pthread_create", rc);
    }
    return {};
}

void Logger::startWriterIfWanted() {
    if (!writerWanted) {
        return;
    }
    const auto now = Clock::now();
    if (writerRefused && now - writerRefusedAt < kWriterRetry) {
        return;
    }
    if (startWriterThread().ok()) {
        async = true;
        writerWanted = false;
        return;
    }
    writerRefused = true;
    writerRefusedAt = now;
}

/// Counts a line that could not even be built (no memory for its text) as dropped.
void dropLine() {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    l.startWriterIfWanted();
    ++l.logged;
    if (!l.async) {
        l.useOutput();
        l.out.lose();
        ++l.settled;
        return;
    }
    ++l.overflowed;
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
    l.startWriterIfWanted();
    ++l.logged;
    if (!l.async) {
        l.writeNow(now, message);
        return;
    }
    const bool wasEmpty = l.pending.empty();
    if (!l.append(now, message)) {
        ++l.overflowed;
        return;
    }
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
        std::string big;
        if (tryAllocating([&] { big.resize(static_cast<std::size_t>(n) + 1); })) {
            std::vsnprintf(big.data(), big.size(), fmt, again);
            big.pop_back();
            logLine(big);
        } else {
            dropLine();
        }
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

void startLogWriter() {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    l.writerWanted = !l.async;
    l.writerRefused = false;
}

bool flushLog(std::chrono::steady_clock::duration stall) {
    Logger& l = logger();
    std::unique_lock lock(l.mu);
    if (!l.async) {
        // Every line is written or counted already; what is owed and the report remain.
        l.useOutput();
        return l.out.settle(stall);
    }
    const std::uint64_t target = l.logged;
    const auto start = Clock::now();
    ++l.flushers;
    l.wake.notify_one();  // out of its linger
    bool done = false;
    for (;;) {
        if (l.settled >= target) {
            done = true;
            break;
        }
        const auto deadline = std::max(start, l.out.lastProgress()) + stall;
        if (Clock::now() >= deadline) {
            break;
        }
        l.progress.wait_until(lock, deadline);
    }
    --l.flushers;
    // Perhaps the last flush before the exit: lines the last batch lost would otherwise never
    // be reported. The writer is not writing, so the output is ours for this attempt.
    if (done && !l.writing) {
        l.out.reportLost();
    }
    return done;
}

void setLogOutput(int fd) {
    flushLog(std::chrono::seconds(5));
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    l.fd = fd;
    l.fdChanged = true;
    if (!l.async) {
        l.useOutput();
    }
}

}  // namespace ovra
