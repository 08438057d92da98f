// The process-wide logger: one line per call on standard error, "YYYY/MM/DD HH:MM:SS message",
// local time, no prefix or levels. A line is written whole and never mixes with another. A
// line that cannot be written (a closed pipe, a full disk) is dropped; logging never fails,
// and once the writer task runs, logging never blocks on the output either.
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

/// Hands the writing of lines to a writer task of their own, so that logging never waits for a
/// blocked standard error. Fails when no task can be started; lines are then written at once.
Status startLogWriter();

/// Waits until every line logged so far has been written, at most `limit`; true if it was.
bool flushLog(std::chrono::steady_clock::duration limit);

/// Sends log lines to `fd` instead of standard error (for tests); the caller keeps it open.
void setLogOutput(int fd);

}  // namespace ovra
