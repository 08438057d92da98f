// Decoding a large configuration: decodeConfig and validateJson side by side with RapidJSON's
// SAX reader over the same bytes, with and without its UTF-8 validation (ours always
// validates). The document holds one client per KiB or so, each with a nested raw
// configuration, and a server per ten clients; sizes are given in MiB.
//
//   ovra-bench-json --benchmark_filter='/100$'
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <map>
#include <string>

#include "config/config.h"
#include "config/json_reader.h"

namespace {

// A deterministic stream of small numbers, so that every run decodes the same document.
class Lcg {
  public:
    std::uint32_t next() {
        // The state wraps modulo 2^64. The shift keeps the top 31 bits, so results stay below
        // 2^31; the low bits of such a generator repeat after short periods and would make poor
        // values under the callers' small moduli.
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state_ >> 33);
    }

  private:
    std::uint64_t state_ = 42;
};

// One client's raw configuration: nested objects and arrays, plain and escaped strings,
// non-ASCII text, integers and reals, about 900 bytes.
void appendRawConfig(std::string& out, Lcg& rng, std::size_t i) {
    // Appends one complete JSON object with no separator after it; the caller closes the client
    // around it.
    out += "{\n      \"name\": \"client-" + std::to_string(i) + "\",\n";
    out += "      \"description\": \"Relay for the caf\xC3\xA9 \\\"north\\\" site \xE2\x80\x94 ";
    // Two levels of escaping: the four backslashes after C: are two in the document and one in the
    // decoded string.
    out +=
        "line one\\nline two\\tand a path C:\\\\relay\\\\" + std::to_string(rng.next()) + "\",\n";
    // The literal ".5" turns the integer before it into a real, so 250 becomes 250.5, while the
    // rate stays an integer.
    out += "      \"limits\": {\"rate\": " + std::to_string(rng.next() % 100000) +
           ", \"burst\": " + std::to_string(rng.next() % 1000) + ".5, \"ratio\": -1.25e-3},\n";
    out += "      \"routes\": [";
    for (int r = 0; r < 6; ++r) {
        out += r == 0 ? "" : ", ";
        out += "{\"prefix\": \"10." + std::to_string(rng.next() % 256) +
               ".0.0/16\", \"weight\": " + std::to_string(rng.next() % 100) +
               ", \"tags\": [\"a\", \"b\\u00e9\", null, true]}";
    }
    out += "],\n      \"retry\": {\"attempts\": 5, \"backoff\": [100, 200, 400, 800, 1600], ";
    out +=
        "\"jitter\": false},\n      \"note\": \"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
        "\xF0\x9F\x98\x80 ";
    out += "emoji and CJK text kept as is\"\n    }";
}

std::string makeDocument(std::size_t bytes) {
    Lcg rng;
    std::string doc = "{\n  \"comment\": \"generated for the benchmark\",\n  \"clients\": [\n";
    std::size_t clients = 0;
    // The size is tested before each client, so the document ends slightly above the target: the
    // last client and the whole server list come on top.
    while (doc.size() < bytes) {
        doc += clients == 0 ? "    " : ",\n    ";
        doc += "{\"listen\": {\"ip\": \"127.0.0." + std::to_string(rng.next() % 256) +
               "\", \"port\": " + std::to_string(1024 + rng.next() % 60000) +
               ", \"proto\": \"udp\"},\n     \"connect\": {\"ip\": \"203.0.113." +
               std::to_string(rng.next() % 256) + "\", \"port\": 443},\n     \"config\": ";
        appendRawConfig(doc, rng, clients);
        doc += "}";
        ++clients;
    }
    doc += "\n  ],\n  \"servers\": [\n";
    // Integer division: 1999 clients give 199 servers, and fewer than ten give an empty array,
    // which is still valid JSON.
    for (std::size_t s = 0; s < clients / 10; ++s) {
        doc += s == 0 ? "    " : ",\n    ";
        doc += "{\"name\": \"edge-" + std::to_string(s) +
               "\", \"listen\": \":7000\", \"workers\": " + std::to_string(rng.next() % 64) + "}";
    }
    doc += "\n  ]\n}\n";
    return doc;
}

// Builds each size once and keeps it, as the library may call a benchmark function several times
// while it settles on an iteration count. Map nodes never move, so a returned reference survives
// later insertions.
const std::string& document(std::int64_t mib) {
    static std::map<std::int64_t, std::string> cache;
    auto it = cache.find(mib);
    if (it == cache.end()) {
        it = cache.emplace(mib, makeDocument(static_cast<std::size_t>(mib) << 20)).first;
    }
    return it->second;
}

void setBytes(benchmark::State& state, const std::string& doc) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(doc.size()));
}

void BM_decodeConfig(benchmark::State& state) {
    const std::string& doc = document(state.range(0));
    for (auto _ : state) {
        // The result dies at the end of each pass, so freeing the decoded configuration is timed
        // too.
        auto cfg = ovra::decodeConfig(doc);
        if (!cfg) {
            // SkipWithError does not leave the loop by itself; the break has to follow.
            state.SkipWithError(cfg.error().text().c_str());
            break;
        }
        benchmark::DoNotOptimize(cfg.value().Clients.data());
    }
    setBytes(state, doc);
}

void BM_validateJson(benchmark::State& state) {
    const std::string& doc = document(state.range(0));
    for (auto _ : state) {
        ovra::Status st = ovra::validateJson(doc);
        if (!st) {
            state.SkipWithError(st.error().text().c_str());
            break;
        }
    }
    setBytes(state, doc);
}

template <unsigned Flags>
void BM_rapidjsonSax(benchmark::State& state) {
    const std::string& doc = document(state.range(0));
    for (auto _ : state) {
        // A fresh reader per pass, so no pass inherits the stack memory an earlier one allocated.
        rapidjson::Reader reader;
        // The base handler accepts every event and discards it, so no document is built.
        rapidjson::BaseReaderHandler<> handler;
        // StringStream takes no length and relies on the terminating null that c_str() supplies.
        rapidjson::StringStream in(doc.c_str());
        if (reader.Parse<Flags>(in, handler).IsError()) {
            state.SkipWithError("RapidJSON rejected the document");
            break;
        }
    }
    setBytes(state, doc);
}

// The arguments are MiB and reach the benchmarks as state.range(0). Rates are computed from
// wall-clock time.
void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(10)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_decodeConfig)->Apply(sizes);
BENCHMARK(BM_validateJson)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_rapidjsonSax, rapidjson::kParseDefaultFlags)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_rapidjsonSax, rapidjson::kParseValidateEncodingFlag)->Apply(sizes);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
