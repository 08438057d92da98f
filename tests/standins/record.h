// What a stand-in companion records about the way it was started, for the end-to-end tests:
// `<dir>/<program>-<pid>.start` at start and `<dir>/<program>-<pid>.term` on SIGTERM.
// Each record is written under a temporary name and renamed, so a reader sees it whole or not
// at all. Lines are `key=value`; texts are quoted, with `\\`, `\"` and `\xNN` for any byte
// outside printable ASCII, so empty arguments and odd bytes stay visible.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace standin {

/// The process's state as inherited, taken before the stand-in opens or changes anything.
struct Inherited {
    std::vector<int> fds;
    std::vector<std::string> fdTargets;  // readlink of each of `fds`
    std::string sigBlk, sigIgn, sigCgt;  // hex masks from /proc/self/status
};

Inherited takeInherited();

struct StartRecord {
    std::string program;
    std::vector<std::string> argv;
    std::string configPath;
    bool configRead = false;
    std::string config;  // the file's bytes, or the reason it could not be read
    Inherited inherited;
    pid_t orphan = 0;  // the process left behind at the start, if any
};

/// Writes the start record into `dir`; returns false (and says why on stderr) on failure.
bool writeStartRecord(const std::string& dir, const StartRecord& r);
/// Writes the record of an orderly end on SIGTERM into `dir`.
bool writeTermRecord(const std::string& dir, const std::string& program);

/// `s` quoted and escaped as described above.
std::string quote(const std::string& s);

}  // namespace standin
