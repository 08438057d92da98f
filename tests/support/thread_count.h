// Test support: how many threads this process runs now, from /proc/self/task.
#pragma once

#include <cstddef>
#include <filesystem>

namespace ovra::testing_support {

inline std::size_t threadCount() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace ovra::testing_support
