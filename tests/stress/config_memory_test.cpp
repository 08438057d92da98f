// Configuration files the launcher cannot hold in its memory: a huge sparse file, an endless
// one, and one whose records take far more room than its text, each under an address-space
// limit. Every one must end the run with its "error: ..." line and status 1, never with an
// uncaught std::bad_alloc (an abort, status 134), and before anything is created or started.
#include <fcntl.h>
#include <unistd.h>

#include "stress_test.h"

namespace stress {
namespace {

namespace fs = std::filesystem;

// Enough for the launcher's own mappings, threads and malloc arenas, far less than the files
// ask for.
constexpr const char* kAddressSpace = "536870912";  // 512 MiB

struct MemoryCase {
    const char* name;
    /// Prepares the file in `dir` and returns the path to give the launcher; empty to skip.
    std::string (*file)(const fs::path& dir);
    const char* message;  // regex for the whole last line
};

void PrintTo(const MemoryCase& c, std::ostream* os) {
    *os << c.name;
}

std::string sparseFile(const fs::path& dir) {
    const fs::path path = dir / "huge.json";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid() || ::ftruncate(fd.get(), off_t{4} << 40) != 0) {
        return {};  // the file system cannot hold a 4 TiB file, even sparse
    }
    return "huge.json";
}

std::string endlessFile(const fs::path&) {
    return "/dev/zero";
}

// 20 MB of null clients: each becomes a record of three texts and two numbers, about 20 times
// its 5 bytes of text.
std::string manyNullClients(const fs::path& dir) {
    std::string json = R"({"clients": [null)";
    json.reserve(20 << 20);
    while (json.size() < (20 << 20)) {
        json += ",null";
    }
    writeFile(dir / "many.json", json + "]}");
    return "many.json";
}

class ConfigBeyondMemory : public StressTest, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(ConfigBeyondMemory, EndsWithItsErrorAndStatus1) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
    const auto& c = GetParam();
    const std::string path = c.file(dir());
    if (path.empty()) {
        GTEST_SKIP() << "cannot create the file here";
    }
    LaunchOptions opts;
    opts.args = {path};
    opts.env.push_back({"OVRA_STRESS_AS", kAddressSpace});
    auto& l = launch(opts);
    expectStartUpError(l, c.message);
    EXPECT_FALSE(fs::exists(tmpDir())) << "tmp created for a configuration never read";
}

INSTANTIATE_TEST_SUITE_P(
    Stress, ConfigBeyondMemory,
    ::testing::Values(MemoryCase{"sparse_4TiB", sparseFile,
                                 R"(error: read config: read huge\.json: Cannot allocate memory)"},
                      MemoryCase{"dev_zero", endlessFile,
                                 R"(error: read config: read /dev/zero: Cannot allocate memory)"},
                      MemoryCase{"records_beyond_memory", manyNullClients,
                                 R"(error: parse config: decode: Cannot allocate memory)"}),
    CaseName());

}  // namespace
}  // namespace stress
