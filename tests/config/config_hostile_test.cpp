// decodeConfig on hostile input: a clear error or the right Config, never a crash, and memory
// bounded by the input. Covers a million levels of nesting, large files of many entries
// (time and memory growing with the size, not faster), numbers of 10,000 digits, and strings
// holding control bytes, NUL escapes, invalid UTF-8 and lone surrogate escapes in every place
// a string can sit.
//
// The large file is 20 MiB of 100,000 entries; OVRA_BIG_CONFIG_MB=200 makes it 200 MiB for a
// manual run, whose figures are printed. Under a sanitizer it is a quarter of that, and times
// are neither taken nor bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "common/file_system.h"
#include "config/config.h"
#include "test_support.h"

namespace ovra {
namespace {

using namespace std::string_literals;
using testing_support::repeat;
using testing_support::TempDir;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
std::size_t statusBytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) {
            return std::stoul(line.substr(field.size() + 1)) * 1024;
        }
    }
    return 0;
}

// Whether the peak resident size can be reset (Linux 4.0 and later, if /proc allows).
bool resetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return out.good();
}

// How far the resident size rose above its level at the start while `fn` ran.
std::size_t peakGrowth(const std::function<void()>& fn) {
    EXPECT_TRUE(resetPeak());
    const std::size_t before = statusBytes("VmRSS");
    fn();
    const std::size_t peak = statusBytes("VmHWM");
    return peak > before ? peak - before : 0;
}

constexpr std::size_t kMiB = 1 << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// ThreadSanitizer keeps four bytes of shadow for every byte the program touches.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kShadowFactor = 5;
#else
constexpr std::size_t kShadowFactor = 1;
#endif

// Memory a decoding may take: a few copies of the input (the raw texts and, for nesting, a
// byte per level), plus room for the allocator and, under a sanitizer, its shadow.
std::size_t memoryBound(std::size_t inputBytes) {
    return kShadowFactor * 4 * inputBytes + 16 * kMiB;
}

class Hostile : public testing::Test {
  protected:
    void SetUp() override {
        if (!resetPeak()) {
            GTEST_SKIP() << "/proc/self/clear_refs cannot reset the peak resident size here";
        }
    }
};

// The error text decoding gives, or the Config; memory growth is checked either way.
struct Outcome {
    std::optional<Config> cfg;
    std::string error;
    std::size_t growth = 0;
};

Outcome decodeMeasured(const std::string& doc) {
    Outcome out;
    out.growth = peakGrowth([&] {
        auto got = decodeConfig(doc);
        if (got) {
            out.cfg = std::move(got).value();
        } else {
            out.error = got.error().text();
        }
    });
    return out;
}

TEST_F(Hostile, MillionLevelsAnywhereDecodeInMemoryBoundedByTheInput) {
    constexpr std::size_t kDepth = 1'000'000;
    const std::string deep = repeat("[", kDepth) + repeat("]", kDepth);
    const std::string deepObjects = repeat(R"({"a":)", kDepth) + "1" + repeat("}", kDepth);
    struct Case {
        const char* name;
        std::string doc;
        std::optional<Config> want;
        std::string error;
    };
    const Case cases[] = {
        {"IgnoredMember", R"({"x": )" + deepObjects + R"(, "servers": [1]})", Config{{"1"}, {}},
         ""},
        {"ServerRawText", R"({"servers": [)" + deep + "]}", Config{{deep}, {}}, ""},
        {"ClientRawText", R"({"clients": [{"config": )" + deepObjects + "}]}",
         Config{{}, {ClientEntry{{}, {}, deepObjects}}}, ""},
        {"TopLevelArray", deep, std::nullopt,
         "expected an object or null at the top level, found an array"},
        {"NeverClosed", R"({"servers": [)" + repeat("[", kDepth), std::nullopt,
         "unexpected end of input"},
        {"WrongCloserFarDown", R"({"x": )" + repeat("[", kDepth) + "}", std::nullopt,
         "invalid character '}' at offset 1000006 (expected a value)"},
    };
    for (const Case& c : cases) {
        const Outcome got = decodeMeasured(c.doc);
        EXPECT_EQ(got.error, c.error) << c.name;
        EXPECT_EQ(got.cfg.has_value(), c.want.has_value()) << c.name;
        if (got.cfg && c.want) {
            EXPECT_TRUE(*got.cfg == *c.want) << c.name;
        }
        EXPECT_LE(got.growth, memoryBound(c.doc.size()))
            << c.name << ": " << got.growth / kMiB << " MiB for " << c.doc.size() / kMiB
            << " MiB of input";
    }
}

// A configuration of `entries` clients, each with a nested raw configuration padded to about
// `entryBytes`, and one server per ten clients.
std::string bigConfig(std::size_t entries, std::size_t entryBytes) {
    const std::string pad(entryBytes > 200 ? entryBytes - 200 : 0, 'p');
    std::string doc = "{\"clients\": [\n";
    for (std::size_t i = 0; i < entries; ++i) {
        doc += i == 0 ? "  " : ",\n  ";
        doc += R"({"listen": {"ip": "127.0.0.1", "port": )" + std::to_string(i) +
               R"(, "proto": "udp"}, "connect": {"ip": "h)" + std::to_string(i) +
               R"(", "port": 443}, "config": {"n": )" + std::to_string(i) +
               R"(, "a": [1.5, -2e3, true, null, {"s": "\u00e9\n"}], "pad": ")" + pad + "\"}}";
    }
    doc += "\n], \"servers\": [";
    for (std::size_t i = 0; i < entries / 10; ++i) {
        doc += (i == 0 ? "" : ", ") + "{\"n\": "s + std::to_string(i) + "}";
    }
    return doc + "]}\n";
}

std::size_t bigConfigMiB() {
    const char* env = std::getenv("OVRA_BIG_CONFIG_MB");
    return env != nullptr ? std::max<std::size_t>(4, std::strtoul(env, nullptr, 10)) : 20;
}

// Fastest of three decodings, in seconds.
double decodeSeconds(const std::string& doc) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        auto cfg = decodeConfig(doc);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(cfg);
        best = std::min(best, took.count());
    }
    return best;
}

TEST_F(Hostile, LargeFileOfManyEntriesGrowsLinearly) {
    constexpr std::size_t kEntries = kSanitized ? 25'000 : 100'000;
    const std::size_t entryBytes = bigConfigMiB() * kMiB / 100'000;
    TempDir dir;
    const std::string path = dir.path() + "/big.json";
    { std::ofstream(path, std::ios::binary) << bigConfig(kEntries, entryBytes); }
    std::optional<Config> cfg;
    std::size_t fileBytes = 0;
    const std::size_t growth = peakGrowth([&] {
        auto bytes = readWholeFile(path);
        ASSERT_TRUE(bytes);
        fileBytes = bytes.value().size();
        auto got = decodeConfig(bytes.value());
        ASSERT_TRUE(got) << got.error().text();
        cfg = std::move(got).value();
    });
    ASSERT_TRUE(cfg);
    ASSERT_EQ(cfg->Clients.size(), kEntries);
    EXPECT_EQ(cfg->Servers.size(), kEntries / 10);
    EXPECT_EQ(cfg->Clients.back().Listen.Port, static_cast<std::int64_t>(kEntries - 1));
    EXPECT_EQ(cfg->Clients.back().Connect.IP, "h" + std::to_string(kEntries - 1));
    EXPECT_TRUE(cfg->Clients.back().Config.starts_with("{\"n\": " + std::to_string(kEntries - 1) +
                                                       ", \"a\": [1.5, -2e3"));
    EXPECT_LE(growth, memoryBound(fileBytes))
        << growth / kMiB << " MiB to read and decode " << fileBytes / kMiB << " MiB";
    cfg.reset();
    if (kSanitized) {
        return;
    }

    // A quarter of the entries, and the whole: a linear reader takes about four times as long
    // for the whole; the bound leaves room for a busy machine, not for a quadratic reader.
    const std::string quarter = bigConfig(kEntries / 4, entryBytes);
    const std::string whole = bigConfig(kEntries, entryBytes);
    const double tQuarter = decodeSeconds(quarter);
    const double tWhole = decodeSeconds(whole);
    std::printf(
        "%zu MiB, %zu entries: read and decode took %zu MiB at peak; decode %.3f s "
        "(%.0f MiB/s), a quarter %.3f s\n",
        fileBytes / kMiB, kEntries, growth / kMiB, tWhole,
        static_cast<double>(whole.size()) / kMiB / tWhole, tQuarter);
    EXPECT_LE(tWhole, 4 * 3 * tQuarter + 0.05);
}

struct DecodeCase {
    const char* name;
    std::string doc;
    std::optional<Config> want;  // none: decoding fails with `error`
    std::string error;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileDocuments : public testing::TestWithParam<DecodeCase> {};

TEST_P(HostileDocuments, DecodeOrFailClearly) {
    const DecodeCase& c = GetParam();
    auto got = decodeConfig(c.doc);
    if (c.want) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_TRUE(got.value() == *c.want);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.error);
    }
}

std::string caseName(const testing::TestParamInfo<DecodeCase>& info) {
    return info.param.name;
}

Config servers(std::vector<std::string> raw) {
    return Config{std::move(raw), {}};
}

Config listenIp(std::string ip) {
    return Config{{}, {ClientEntry{{std::move(ip), 0, ""}, {}, ""}}};
}

const std::string kDigits(10'000, '7');
const std::string kShown = std::string(40, '7') + "...";

// Numbers of 10,000 digits pass through unchanged where any value may stand; as a port they
// are an error whose text is cut short.
INSTANTIATE_TEST_SUITE_P(
    HugeNumbers, HostileDocuments,
    testing::Values(
        DecodeCase{"InServerRawText", R"({"servers": [)" + kDigits + ", -0." + kDigits + "]}",
                   servers({kDigits, "-0." + kDigits}), ""},
        DecodeCase{"InClientRawText", R"({"clients": [{"config": {"n": 1e)" + kDigits + "}}]}",
                   Config{{}, {ClientEntry{{}, {}, R"({"n": 1e)" + kDigits + "}"}}}, ""},
        DecodeCase{"InIgnoredMember", R"({"x": [)" + kDigits + R"(], "servers": [1]})",
                   servers({"1"}), ""},
        DecodeCase{
            "AsPort", R"({"clients": [{"listen": {"port": )" + kDigits + "}}]}", std::nullopt,
            "clients[0].listen.port: number " + kShown + " is out of the signed 64-bit range"},
        DecodeCase{"AsNegativePort", R"({"clients": [{"connect": {"port": -)" + kDigits + "}}]}",
                   std::nullopt,
                   "clients[0].connect.port: number -" + std::string(39, '7') +
                       "... is out of the signed 64-bit range"},
        DecodeCase{
            "AsPortWithFraction", R"({"clients": [{"listen": {"port": 1.)" + kDigits + "}}]}",
            std::nullopt,
            "clients[0].listen.port: number 1." + std::string(38, '7') + "... is not an integer"}),
    caseName);

// Control bytes, NUL, invalid UTF-8 and lone surrogate escapes, in a member name, an ignored
// value, a decoded text and a raw text. Escapes are valid anywhere and raw texts keep them as
// written; raw control bytes and invalid UTF-8 fail wherever they are.
INSTANTIATE_TEST_SUITE_P(
    HostileStrings, HostileDocuments,
    testing::Values(
        DecodeCase{"ControlByteInName", "{\"ser\x01vers\": [1]}", std::nullopt,
                   "unescaped control byte 0x01 in string at offset 5"},
        DecodeCase{"ControlByteInIgnoredValue", "{\"x\": \"a\tb\"}", std::nullopt,
                   "unescaped control byte 0x09 in string at offset 8"},
        DecodeCase{"ControlByteInText", "{\"clients\": [{\"listen\": {\"ip\": \"\x1f\"}}]}",
                   std::nullopt, "unescaped control byte 0x1f in string at offset 32"},
        DecodeCase{"ControlByteInRawText", "{\"servers\": [\"\n\"]}", std::nullopt,
                   "unescaped control byte 0x0a in string at offset 14"},
        DecodeCase{"RawNulByte", "{\"servers\": [\"a\0\"]}"s, std::nullopt,
                   "unescaped control byte 0x00 in string at offset 15"},
        DecodeCase{"RawNulAfterDocument", "{}\0"s, std::nullopt,
                   "invalid byte 0x00 at offset 2 (expected end of input)"},
        DecodeCase{"NulEscapeInNameMatchesNothing", R"({"servers\u0000": 5, "servers": [1]})",
                   servers({"1"}), ""},
        DecodeCase{"NulEscapeInText", R"({"clients": [{"listen": {"ip": "\u0000"}}]})",
                   listenIp("\0"s), ""},
        DecodeCase{"NulEscapeInRawText", R"({"servers": ["a\u0000b"]})", servers({R"("a\u0000b")"}),
                   ""},
        DecodeCase{"InvalidUtf8InName", "{\"\xFFservers\": [1]}", std::nullopt,
                   "invalid UTF-8 byte 0xff in string at offset 2"},
        DecodeCase{"InvalidUtf8InText", "{\"clients\": [{\"listen\": {\"ip\": \"\xC0\x80\"}}]}",
                   std::nullopt, "invalid UTF-8 byte 0xc0 in string at offset 32"},
        DecodeCase{"TruncatedUtf8InRawText", "{\"servers\": [\"\xE2\x82\"]}", std::nullopt,
                   "invalid UTF-8 character '\"' in string at offset 16"},
        DecodeCase{"LoneSurrogateInNameMatchesNothing", R"({"servers\udc00": 5})", Config{}, ""},
        DecodeCase{"LoneSurrogatesInTextBecomeReplacementCharacters",
                   R"({"clients": [{"listen": {"ip": "\udc00x\ud800"}}]})",
                   listenIp("\xEF\xBF\xBDx\xEF\xBF\xBD"), ""},
        DecodeCase{"LoneSurrogateInRawTextKeptAsWritten",
                   R"({"servers": [{"k": "\uD800"}], "x": "\udfff"})",
                   servers({R"({"k": "\uD800"})"}), ""}),
    caseName);

}  // namespace
}  // namespace ovra
