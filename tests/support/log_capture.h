// Test support: captures the launcher's log lines in a memory file for the scope's lifetime,
// checking every line's time stamp.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/unique_fd.h"

namespace ovra::testing_support {

class LogCapture {
  public:
    LogCapture() : fd_(::memfd_create("ovra-log", MFD_CLOEXEC)) { setLogOutput(fd_.get()); }
    ~LogCapture() { setLogOutput(STDERR_FILENO); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Every message logged so far, its time stamp checked and removed, without the newline.
    std::vector<std::string> messages() const {
        flushLog(std::chrono::seconds(5));
        std::string all;
        char buf[4096];
        for (off_t off = 0;;) {
            ssize_t n = ::pread(fd_.get(), buf, sizeof buf, off);
            if (n <= 0) {
                break;
            }
            all.append(buf, static_cast<std::size_t>(n));
            off += n;
        }
        static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
        std::vector<std::string> out;
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);) {
            EXPECT_TRUE(std::regex_search(line, stamp)) << line;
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
    UniqueFd fd_;
};

}  // namespace ovra::testing_support
