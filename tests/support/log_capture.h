// Test support: captures the launcher's log lines in a temporary file for the scope's lifetime.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace ovra::testing {

class LogCapture {
  public:
    LogCapture() {
        char path[] = "/tmp/ovra-log-XXXXXX";
        fd_ = ::mkstemp(path);
        ::unlink(path);
        setLogOutput(fd_);
    }
    ~LogCapture() {
        setLogOutput(STDERR_FILENO);
        ::close(fd_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Every line logged so far, without the time stamp and the newline.
    std::vector<std::string> messages() const {
        std::string all;
        char buf[4096];
        for (off_t off = 0;;) {
            ssize_t n = ::pread(fd_, buf, sizeof buf, off);
            if (n <= 0) {
                break;
            }
            all.append(buf, static_cast<std::size_t>(n));
            off += n;
        }
        std::vector<std::string> out;
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);) {
            out.push_back(line.size() >= 20 ? line.substr(20) : line);
        }
        return out;
    }

    /// How many messages match `re` in full.
    std::size_t count(const std::string& re) const {
        std::regex r(re);
        std::size_t n = 0;
        for (const std::string& m : messages()) {
            n += std::regex_match(m, r) ? 1 : 0;
        }
        return n;
    }

    /// Waits until at least `n` messages match `re`; false after `timeout`.
    bool waitFor(const std::string& re, std::size_t n = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count(re) < n) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

  private:
    int fd_ = -1;
};

}  // namespace ovra::testing
