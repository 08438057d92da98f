// Test helpers for the configuration module: a fresh temporary directory, capture of the log,
// and whole-file reads.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/unique_fd.h"

namespace ovra::testing_support {

/// A directory of its own under the system's temporary directory, removed with all it holds.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ovra-config-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

/// Sends the log to a memory file while alive; lines() gives the messages logged so far with
/// their time stamps checked and removed.
class LogCapture {
  public:
    LogCapture() : fd_(::memfd_create("ovra-log", MFD_CLOEXEC)) { setLogOutput(fd_.get()); }
    ~LogCapture() { setLogOutput(STDERR_FILENO); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::string text;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_.get(), buf, sizeof buf, at);
            if (n <= 0) {
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            EXPECT_TRUE(std::regex_search(line, stamp)) << line;
            out.push_back(line.size() >= 20 ? line.substr(20) : line);
        }
        return out;
    }

  private:
    UniqueFd fd_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << path;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::size_t countFiles(const std::string& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

/// The form of an instance file's name: a GUID of lowercase hex digits, then ".json".
inline const std::regex& instanceFileName() {
    static const std::regex re(
        "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.json");
    return re;
}

}  // namespace ovra::testing_support
