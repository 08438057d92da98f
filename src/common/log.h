// The process-wide logger: one line per call on standard error, "YYYY/MM/DD HH:MM:SS message",
// local time, no prefix or levels. Every write carries whole lines only, at most PIPE_BUF bytes,
// so that a pipe shared with the children never mixes a line with their output. A line that
// cannot be written (a closed pipe, a full disk, a full buffer, an output that takes nothing
// at once while the writer thread does not run) is counted, and the count is logged as
// "log: N lines dropped" once output flows again; logging never fails, and never waits for the
// output: the writer thread waits for it, and without the thread each line is written by a
// write that never waits (common/nonblocking_write.h).
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ovra {

/// Logs `message`, adding the newline unless it already ends with one.
void logLine(std::string_view message);

/// Logs a printf-style formatted message.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// The full line for `message` logged at `when`, newline included.
std::string formatLogLine(std::time_t when, std::string_view message);

/// Hands the writing of lines to a writer thread of their own, so that logging never waits for
/// a blocked standard error. The thread starts with the next line logged, not before: until
/// then the process may still have no thread but the caller's, and its descriptor table grows
/// at once when no thread shares it (process/spawn.h, reserveDescriptorTable). If the system
/// refuses the thread, lines are written at once, without waiting, and the thread is tried
/// again with the first line logged a second or more after the refusal.
void startLogWriter();

/// How long the exit waits for a standard error that takes nothing at all before it gives up:
/// five seconds, longer than a live reader pauses (a log collector restarting, a reader
/// descheduled on a loaded host), yet short enough that a reader stuck for good adds little to
/// the 10 s shutdown and keeps it well within a service manager's stop timeout (90 s by
/// default under systemd).
inline constexpr std::chrono::seconds kExitLogStall{5};

/// Waits until every line logged before the call has been written, or counted as dropped, for
/// as long as the output keeps taking lines: it gives up only after `stall` in which nothing
/// at all was written. True when every line was dealt with, false when it gave up. Without the
/// writer thread, what remains is the rest of a line the output took only in part, and the
/// report of the lines dropped.
bool flushLog(std::chrono::steady_clock::duration stall);

/// Sends log lines to `fd` instead of standard error (for tests); the caller keeps it open.
void setLogOutput(int fd);

}  // namespace ovra
