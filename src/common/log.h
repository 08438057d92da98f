// The process-wide logger: one line per call on standard error, "YYYY/MM/DD HH:MM:SS message",
// local time, no prefix or levels. A line goes out in one write and never mixes with another.
// A line that cannot be written (a closed pipe, a full disk) is dropped; logging never fails.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace ovra {

/// Logs `message`, adding the newline unless it already ends with one.
void logLine(std::string_view message);

/// Logs a printf-style formatted message.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// The full line for `message` logged at `when`, newline included.
std::string formatLogLine(std::time_t when, std::string_view message);

/// Sends log lines to `fd` instead of standard error (for tests); the caller keeps it open.
void setLogOutput(int fd);

}  // namespace ovra
