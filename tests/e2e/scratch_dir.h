// A fresh directory under the system's temporary directory for one test, removed with all its
// contents when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace e2e {

class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

/// Writes `bytes` to `path`, replacing it.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
/// The whole of `path`; empty when it cannot be read. Never throws, also not when a /proc file
/// vanishes with its process while it is read.
std::string readFile(const std::filesystem::path& path);

}  // namespace e2e
