// The stand-in companions' records (see tests/standins/record.h) as the tests read them, and
// the state of the processes they describe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Record {
    std::map<std::string, std::string> fields;  // quoted values already unquoted

    /// The field's value; empty when absent.
    std::string get(const std::string& key) const;
    pid_t pid() const;
    std::vector<std::string> argv() const;
    std::vector<int> fds() const;
    /// A signal mask field (SigBlk, SigIgn, SigCgt) as a number.
    std::uint64_t mask(const std::string& key) const;
};

/// Parses a record's text.
Record parseRecord(const std::string& text);

/// The record `<dir>/<program>-<pid><suffix>`, once it exists, or nullopt at the timeout.
std::optional<Record> waitForRecord(const std::filesystem::path& dir, const std::string& program,
                                    pid_t pid, std::chrono::steady_clock::duration timeout,
                                    const std::string& suffix = ".start");
/// Whether `<dir>/<program>-<pid><suffix>` exists now.
bool hasRecord(const std::filesystem::path& dir, const std::string& program, pid_t pid,
               const std::string& suffix);
/// Every record in `dir` with `suffix`, in no particular order.
std::vector<Record> allRecords(const std::filesystem::path& dir,
                               const std::string& suffix = ".start");

/// Waits until `pid` no longer runs (gone, or a zombie). True when it has stopped.
bool waitGone(pid_t pid, std::chrono::steady_clock::duration timeout);

/// Waits until `pid` is no longer a child of `parent` waiting to be reaped: gone, or its number
/// another process's by now. True when it has been reaped.
bool waitReaped(pid_t pid, pid_t parent, std::chrono::steady_clock::duration timeout);

/// The mask bit of signal `sig`, as /proc/<pid>/status shows it.
constexpr std::uint64_t sigBit(int sig) {
    return std::uint64_t{1} << (sig - 1);
}

}  // namespace e2e
