// The reader and decodeConfig against RapidJSON as an oracle, on generated documents and byte
// mutations of them: both must accept or reject the same documents, and for accepted ones the
// Config the oracle's DOM gives under the decoding rules must be the one decodeConfig gives.
// Raw texts are compared as values (both parsed by the oracle), since the oracle keeps no byte
// spans; that each is an exact span is checked on its own.
//
// Left out, where the two legitimately differ: escaped lone surrogates (valid here, decoded to
// U+FFFD; the oracle rejects them), numbers too big for a double (valid here; the oracle
// rejects them) and raw NUL bytes (always invalid here; the oracle takes one for the end of
// input). The oracle parses iteratively, so depth is no limit to it.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/json_reader.h"

namespace ovra {
namespace {

using rapidjson::Value;

// Sends seeded random JSON text, three documents in four after mutation, through both parsers.
// compare() tallies the left-out cases and demands the same verdict on the rest; an accepted
// document goes on to expectSameConfig(), which applies the decoding rules to the oracle's DOM and
// compares the result, or the path of the first type error, with decodeConfig's. One Rng feeds
// both Generator and mutate(), so one draw more or less changes the cases after it. OracleConfig
// points into the DOM, so the parsed Document must outlive it.
constexpr unsigned kOracleFlags =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;

// splitmix64: the same cases on every machine and every run.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        // The step is odd and the sum wraps modulo 2^64, so the state takes all 2^64 values before
        // one repeats.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. n must not be zero, which is why callers drawing a position in a possibly
    // empty text pass size + 1.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // Takes one draw: chance(75) holds for 0 to 74, chance(0) for none and chance(100) for all.
    bool chance(std::size_t percent) { return below(100) < percent; }
    // The result refers into `from`. A temporary array, as value() and configDocument() pass,
    // lives only to the end of the full expression, so the element must be used up there.
    template <class T, std::size_t N>
    const T& pick(const std::array<T, N>& from) {
        return from[below(N)];
    }

  private:
    std::uint64_t state_;
};

// Random JSON text, valid by construction, leaning towards the configuration's own shape.
class Generator {
  public:
    // Keeps a reference, so the Rng must outlive the generator.
    explicit Generator(Rng& rng) : rng_(rng) {}

    std::string document() {
        std::string out = space();
        if (rng_.chance(75)) {
            configDocument(out);
        } else {
            value(out, 0);
        }
        return out + space();
    }

  private:
    std::string space() {
        static constexpr std::array<const char*, 6> kSpaces{"", "", " ", "\n  ", "\t", "\r\n"};
        return rng_.pick(kSpaces);
    }

    void string(std::string& out) {
        // These are pieces of JSON source, so "\\n" is a backslash and an n. The surrogate pair is
        // a single piece, which keeps unmutated documents free of lone surrogates, and NUL appears
        // only in its escaped form.
        static constexpr std::array<const char*, 16> kPieces{
            "a",       "udp",      "127.0.0.1",        "\\n",          "\\\"",
            "\\\\",    "\\/",      "\\u00e9",          "\\u20AC",      "\\ud83d\\ude00",
            "\\u0000", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE6\x97\xA5", " ",
            "Port"};
        out += '"';
        for (std::size_t n = rng_.below(4); n > 0; --n) {
            out += rng_.pick(kPieces);
        }
        out += '"';
    }

    void number(std::string& out) {
        // Includes both ends of the int64 range and the first value past the upper one, and 80.0
        // and 8e1, which equal 80 but are no valid port as written. None is too big for a double,
        // so a huge number can arise only by mutation.
        static constexpr std::array<const char*, 16> kNumbers{"0",
                                                              "-0",
                                                              "1",
                                                              "80",
                                                              "-1",
                                                              "443",
                                                              "80.0",
                                                              "8e1",
                                                              "1.5",
                                                              "-2.5E-3",
                                                              "1E+2",
                                                              "9223372036854775807",
                                                              "-9223372036854775808",
                                                              "9223372036854775808",
                                                              "18446744073709551616",
                                                              "123456789012345678901234567890"};
        out += rng_.pick(kNumbers);
    }

    void name(std::string& out) {
        // Mixes exact names, names in another case, one with an escape that decodes to "port", and
        // near misses such as "servers " that must count as unknown.
        static constexpr std::array<const char*, 16> kNames{
            "\"servers\"", "\"clients\"",    "\"listen\"",   "\"connect\"", "\"config\"", "\"ip\"",
            "\"port\"",    "\"proto\"",      "\"Port\"",     "\"IP\"",      "\"CONFIG\"", "\"x\"",
            "\"\"",        "\"\\u0070ort\"", "\"servers \"", "\"Listen\""};
        if (rng_.chance(80)) {
            out += rng_.pick(kNames);
        } else {
            string(out);
        }
    }

    void value(std::string& out, int depth) {
        // From depth 5 on the draw starts at 2, past both container kinds, which ends the
        // recursion. Kinds 4 and 5 both fall to the default, so literals come up twice as often as
        // strings or numbers.
        const std::size_t kind = depth >= 5 ? 2 + rng_.below(4) : rng_.below(6);
        switch (kind) {
            case 0:
                container(out, depth, '{');
                break;
            case 1:
                container(out, depth, '[');
                break;
            case 2:
                string(out);
                break;
            case 3:
                number(out);
                break;
            default:
                out += rng_.pick(std::array<const char*, 3>{"true", "false", "null"});
                break;
        }
    }

    void container(std::string& out, int depth, char open) {
        out += open;
        const std::size_t n = rng_.below(5);
        for (std::size_t i = 0; i < n; ++i) {
            // The comma goes before each item but the first, so there is no trailing comma and an
            // empty container is still valid.
            out += (i == 0 ? "" : ",") + space();
            if (open == '{') {
                name(out);
                out += space() + ":" + space();
            }
            value(out, depth + 1);
            out += space();
        }
        out += open == '{' ? '}' : ']';
    }

    // {"servers": [...], "clients": [{"listen": {...}, "connect": {...}, "config": ...}]}
    // with the names in any case, repeated, null, of the wrong type or unknown.
    void configDocument(std::string& out) {
        out += "{";
        // Up to three members drawn from so few names make repeats common, which exercises the
        // rule that a later array replaces an earlier one.
        const std::size_t n = 1 + rng_.below(3);
        for (std::size_t i = 0; i < n; ++i) {
            out += i == 0 ? "" : ", ";
            if (rng_.chance(50)) {
                out += rng_.pick(std::array<const char*, 3>{"\"servers\"", "\"Servers\"", "\"x\""});
                out += ": ";
                rng_.chance(85) ? container(out, 1, '[') : value(out, 1);
            } else {
                out += rng_.pick(std::array<const char*, 2>{"\"clients\"", "\"CLIENTS\""});
                out += ": ";
                rng_.chance(90) ? clients(out) : value(out, 1);
            }
        }
        out += "}";
    }

    void clients(std::string& out) {
        out += "[";
        for (std::size_t i = 0, n = rng_.below(4); i < n; ++i) {
            out += i == 0 ? "" : ", ";
            rng_.chance(90) ? record(out, 0) : value(out, 2);
        }
        out += "]";
    }

    // A client (level 0) or its listen or connect record (level 1).
    void record(std::string& out, int level) {
        static constexpr std::array<const char*, 5> kClient{"\"listen\"", "\"connect\"",
                                                            "\"config\"", "\"Listen\"", "\"x\""};
        // Serves listen and connect alike, so a connect record may carry "proto", which is not one
        // of its fields and must be ignored.
        static constexpr std::array<const char*, 6> kAddress{"\"ip\"", "\"port\"", "\"proto\"",
                                                             "\"IP\"", "\"Port\"", "\"y\""};
        out += "{";
        for (std::size_t i = 0, n = rng_.below(4); i < n; ++i) {
            out += i == 0 ? "" : ", ";
            const std::string member = level == 0 ? rng_.pick(kClient) : rng_.pick(kAddress);
            out += member + ": ";
            // Only level 0 descends, so records nest at most one deep. The other 15 percent reach
            // the last branch and may get a value of the wrong type.
            if (level == 0 &&
                (member == "\"listen\"" || member == "\"connect\"" || member == "\"Listen\"") &&
                rng_.chance(85)) {
                record(out, 1);
            } else if (member.find("ort") != std::string::npos && rng_.chance(70)) {
                // Searching for "ort" catches both "port" and "Port", and no other name in the two
                // tables.
                number(out);
            } else if ((member == "\"ip\"" || member == "\"IP\"" || member == "\"proto\"") &&
                       rng_.chance(70)) {
                string(out);
            } else {
                value(out, 2);
            }
        }
        out += "}";
    }

    Rng& rng_;
};

// One to three byte mutations: insert, delete, flip a bit, truncate, duplicate a slice.
void mutate(std::string& doc, Rng& rng) {
    static constexpr std::array<char, 36> kBytes{
        '{',    '}',    '[',    ']',    ',',    ':',    '"',    '\\',   '0',
        '1',    '-',    '.',    'e',    'E',    '+',    't',    'n',    'u',
        ' ',    '\n',   '\t',   '\x01', '\x1f', '\x7f', '\x80', '\xbf', '\xc0',
        '\xc3', '\xe0', '\xed', '\xef', '\xf0', '\xf4', '\xf5', '\xff', 'd'};
    for (std::size_t n = 1 + rng.below(3); n > 0; --n) {
        // Drawn again each round because the size changes. The position may equal the size: that
        // is a valid place to insert or truncate, and the only one an empty document has.
        const std::size_t at = rng.below(doc.size() + 1);
        switch (rng.below(5)) {
            case 0:
                doc.insert(at, 1,
                           rng.chance(80) ? rng.pick(kBytes) : static_cast<char>(rng.next()));
                break;
            case 1:
                if (at < doc.size()) {
                    doc.erase(at, 1);
                }
                break;
            case 2:
                // At the end position there is no byte to flip, and writing there would overwrite
                // the string's terminator.
                if (at < doc.size()) {
                    doc[at] = static_cast<char>(doc[at] ^ (1 << rng.below(8)));
                }
                break;
            case 3:
                doc.resize(at);
                break;
            default: {
                const std::size_t len = rng.below(doc.size() - at + 1);
                // substr() copies the slice first, so inserting it inside its own range is fine.
                doc.insert(rng.below(doc.size() + 1), doc.substr(at, len));
                break;
            }
        }
    }
}

int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    // Setting bit 0x20 lowers an ASCII capital: 'C' (0x43) becomes 'c' (0x63) and gives 12.
    if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f') {
        return (ch | 0x20) - 'a' + 10;
    }
    return -1;
}

// The UTF-16 code unit of the "\uXXXX" escape at `at`, if there is one.
std::optional<int> escapedUnit(std::string_view doc, std::size_t at) {
    // The length test comes first and keeps the reads below in range. hasLoneSurrogateEscape() may
    // pass a position at the very end of the text.
    if (at + 6 > doc.size() || doc[at] != '\\' || doc[at + 1] != 'u') {
        return std::nullopt;
    }
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int v = hexDigit(doc[i]);
        if (v < 0) {
            return std::nullopt;
        }
        // Four bits per digit, highest first: 20AC builds up as 0x2, 0x20, 0x20A, 0x20AC.
        unit = unit << 4 | v;
    }
    return unit;
}

// Whether any "\u" escape is a surrogate without its partner.
bool hasLoneSurrogateEscape(std::string_view doc) {
    for (std::size_t i = 0; i < doc.size(); ++i) {
        if (doc[i] != '\\') {
            continue;
        }
        const auto unit = escapedUnit(doc, i);
        if (!unit) {
            ++i;  // a one-character escape, or none at all
            continue;
        }
        // A valid pair is consumed whole further down, so a low surrogate met here has no high one
        // before it.
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
            return true;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            const auto low = escapedUnit(doc, i + 6);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                return true;
            }
            i += 6;
        }
        // Together with the loop's own step this passes the six characters of one escape, or
        // twelve when a pair added its six above.
        i += 5;
    }
    return false;
}

// Parses straight from memory: Document::Parse(str, length) would skip any of a byte order
// mark's three bytes at the start, which is not JSON.
void parseWithOracle(std::string_view doc, rapidjson::Document& out) {
    rapidjson::MemoryStream in(doc.data(), doc.size());
    // RapidJSON checks the encoding only when asked, so without that flag it would accept
    // malformed UTF-8 that the reader must reject.
    out.ParseStream<kOracleFlags>(in);
}

// The oracle's canonical text of a value: members in order, duplicates kept, numbers as the
// oracle holds them.
std::string canonical(const Value& v) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buf);
    v.Accept(writer);
    return std::string(buf.GetString(), buf.GetSize());
}

std::string text(const Value& v) {
    return std::string(v.GetString(), v.GetStringLength());
}

// What the decoding rules make of the oracle's DOM. Raw texts stay oracle values.
struct OracleClient {
    ListenConfig listen;
    ConnectConfig connect;
    // A null pointer means no such member. An explicit JSON null is a present value, and its raw
    // text is expected to be "null", not empty.
    const Value* config = nullptr;  // absent
};

struct OracleConfig {
    std::vector<const Value*> servers;
    std::vector<OracleClient> clients;
};

bool asciiEqualFold(std::string_view a, std::string_view b) {
    // Folds A to Z only, by adding 32 ('P' 80 to 'p' 112), so bytes outside ASCII must match
    // exactly.
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// An exact match anywhere in the list wins over one that ignores case: "Port" fails the first pass
// and finds "port" in the second. No match means the member is ignored.
std::optional<std::size_t> field(std::string_view name, std::span<const std::string_view> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == name) {
            return i;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (asciiEqualFold(fields[i], name)) {
            return i;
        }
    }
    return std::nullopt;
}

// Each function returns the path of the first type error ("clients[0].listen.port"), if any.
using TypeError = std::optional<std::string>;

// Calls onField(i, value) for every member of `obj` that maps to fields[i], in order.
template <class OnField>
TypeError eachField(const Value& obj, std::span<const std::string_view> fields, OnField onField) {
    for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
        if (auto i = field(text(m->name), fields)) {
            // Stops at the first error in document order, which makes the reported path comparable
            // with decodeConfig's. Repeated members each reach onField, so the last one decides.
            if (TypeError e = onField(*i, m->value)) {
                return e;
            }
        }
    }
    return std::nullopt;
}

TypeError oracleText(const Value& v, const std::string& at, std::string& out) {
    // Cleared before the null test, so in {"ip":"a","ip":null} the second member leaves the text
    // empty.
    out.clear();
    if (v.IsNull()) {
        return std::nullopt;
    }
    if (!v.IsString()) {
        return at;
    }
    out = text(v);
    return std::nullopt;
}

TypeError oraclePort(const Value& v, const std::string& at, std::int64_t& out) {
    out = 0;
    if (v.IsNull()) {
        return std::nullopt;
    }
    // RapidJSON holds 80.0, 8e1 and integers beyond 64 bits as doubles, and 9223372036854775808 as
    // unsigned, which fails IsInt64(). Nothing narrower than int64 is asked of a port, so -1
    // passes.
    if (!v.IsNumber() || v.IsDouble() || !v.IsInt64()) {
        return at;  // not a number, written with a fraction or exponent, or out of range
    }
    out = v.GetInt64();
    return std::nullopt;
}

template <class Record, class OnField>
TypeError oracleRecord(const Value& v, const std::string& at, Record& out,
                       std::span<const std::string_view> fields, OnField onField) {
    // A repeated record replaces the earlier one and does not merge with it: {"ip":"a"} followed
    // by {"port":1} ends with an empty ip and port 1.
    out = {};
    if (v.IsNull()) {
        return std::nullopt;
    }
    if (!v.IsObject()) {
        return at;
    }
    return eachField(v, fields, onField);
}

// The order of these tables matters: oracleClient() picks the target by index, and "port" must
// stay at 1 in both address tables.
constexpr std::array<std::string_view, 3> kClientFields{"listen", "connect", "config"};
constexpr std::array<std::string_view, 3> kListenFields{"ip", "port", "proto"};
constexpr std::array<std::string_view, 2> kConnectFields{"ip", "port"};

TypeError oracleClient(const Value& v, const std::string& at, OracleClient& out) {
    return oracleRecord(v, at, out, kClientFields, [&](std::size_t i, const Value& m) {
        // Built from the table's spelling and not the document's, so an error under "Listen" is
        // reported as "listen".
        const std::string path = at + "." + std::string(kClientFields[i]);
        if (i == 0) {
            auto& l = out.listen;
            return oracleRecord(m, path, l, kListenFields, [&](std::size_t j, const Value& f) {
                const std::string fp = path + "." + std::string(kListenFields[j]);
                return j == 1 ? oraclePort(f, fp, l.Port)
                              : oracleText(f, fp, j == 0 ? l.IP : l.Proto);
            });
        }
        if (i == 1) {
            auto& c = out.connect;
            return oracleRecord(m, path, c, kConnectFields, [&](std::size_t j, const Value& f) {
                const std::string fp = path + "." + std::string(kConnectFields[j]);
                return j == 1 ? oraclePort(f, fp, c.Port) : oracleText(f, fp, c.IP);
            });
        }
        // Any kind of value is allowed here, so there is no type check. The pointer refers into
        // the DOM, and a repeated member overwrites it.
        out.config = &m;
        return TypeError();
    });
}

TypeError oracleConfig(const Value& root, OracleConfig& out) {
    if (root.IsNull()) {
        return std::nullopt;
    }
    if (!root.IsObject()) {
        // An empty path is still an error, distinct from nullopt. expectSameConfig() turns it into
        // the message for the top level.
        return std::string();  // the top level
    }
    constexpr std::array<std::string_view, 2> kFields{"servers", "clients"};
    return eachField(root, kFields, [&](std::size_t i, const Value& m) -> TypeError {
        const std::string at(kFields[i]);
        // Emptied at each occurrence, so {"clients":[{}],"CLIENTS":null} ends with no clients.
        i == 0 ? out.servers.clear() : out.clients.clear();
        if (m.IsNull()) {
            return std::nullopt;
        }
        if (!m.IsArray()) {
            return at;
        }
        for (const Value& element : m.GetArray()) {
            if (i == 0) {
                out.servers.push_back(&element);
                continue;
            }
            // Taken before emplace_back() below, while the size is still this element's index: the
            // first client gives "clients[0]". A null element still adds a client, one with no
            // settings.
            const std::string path = at + "[" + std::to_string(out.clients.size()) + "]";
            if (TypeError e = oracleClient(element, path, out.clients.emplace_back())) {
                return e;
            }
        }
        return std::nullopt;
    });
}

// A raw text as decodeConfig gave it: an exact span of the document, the same value as the
// oracle's.
void expectSameRaw(const std::string& raw, const Value* want, std::string_view doc,
                   const std::string& where) {
    if (want == nullptr) {
        EXPECT_EQ(raw, "") << where;
        return;
    }
    // Must be fatal, since front() and back() below are undefined on an empty string.
    ASSERT_FALSE(raw.empty()) << where;
    EXPECT_NE(doc.find(raw), std::string_view::npos) << where << ": not a span of the document";
    auto isSpace = [](char ch) { return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t'; };
    EXPECT_FALSE(isSpace(raw.front()) || isSpace(raw.back())) << where << ": " << raw;
    rapidjson::Document again;
    parseWithOracle(raw, again);
    ASSERT_FALSE(again.HasParseError()) << where << ": " << raw;
    // Both sides come from the same writer, so differences in spacing and in how a character was
    // escaped drop out.
    EXPECT_EQ(canonical(again), canonical(*want)) << where;
}

void expectSameConfig(std::string_view doc, const Value& root) {
    OracleConfig want;
    const TypeError wantError = oracleConfig(root, want);
    auto got = decodeConfig(doc);
    const std::string shown = testing::PrintToString(std::string(doc));
    if (wantError) {
        ASSERT_FALSE(got) << "decoded, but the oracle finds a type error at '" << *wantError
                          << "' in " << shown;
        // Only the start of the message is compared, for example "clients[0].listen.port: "; the
        // wording after the path is left open.
        const std::string prefix =
            wantError->empty() ? "expected an object or null at the top" : *wantError + ": ";
        EXPECT_TRUE(got.error().text().starts_with(prefix))
            << got.error().text() << ", the oracle: " << prefix << ", in " << shown;
        return;
    }
    ASSERT_TRUE(got) << got.error().text() << " in " << shown;
    const Config& cfg = got.value();
    // Fatal, because the loop indexes both lists by the same position.
    ASSERT_EQ(cfg.Servers.size(), want.servers.size()) << shown;
    for (std::size_t i = 0; i < cfg.Servers.size(); ++i) {
        expectSameRaw(cfg.Servers[i], want.servers[i], doc, shown + " servers");
    }
    ASSERT_EQ(cfg.Clients.size(), want.clients.size()) << shown;
    for (std::size_t i = 0; i < cfg.Clients.size(); ++i) {
        EXPECT_EQ(cfg.Clients[i].Listen, want.clients[i].listen) << shown;
        EXPECT_EQ(cfg.Clients[i].Connect, want.clients[i].connect) << shown;
        expectSameRaw(cfg.Clients[i].Config, want.clients[i].config, doc, shown + " config");
    }
}

struct Tally {
    std::size_t accepted = 0, rejected = 0, loneSurrogate = 0, hugeNumber = 0, nulByte = 0;
};

// One document through both readers; false once a disagreement has been reported.
bool compare(const std::string& doc, Tally& tally) {
    const Status ours = validateJson(doc);
    // Comes before the oracle is asked, since the oracle would stop at the NUL and might accept
    // the text before it.
    if (doc.find('\0') != std::string::npos) {
        ++tally.nulByte;
        EXPECT_FALSE(ours) << "a raw NUL byte was accepted";
        return !ours;
    }
    // Applies to the whole text, valid or not, so a document with such an escape is left out even
    // if it has other errors.
    if (hasLoneSurrogateEscape(doc)) {
        ++tally.loneSurrogate;
        return true;
    }
    rapidjson::Document oracle;
    parseWithOracle(doc, oracle);
    if (oracle.GetParseError() == rapidjson::kParseErrorNumberTooBig) {
        ++tally.hugeNumber;
        return true;
    }
    const bool oracleOk = !oracle.HasParseError();
    EXPECT_EQ(ours.ok(), oracleOk)
        << "ours: " << (!ours ? ours.error().text() : "accepted") << "; oracle: "
        << (oracleOk ? "accepted" : rapidjson::GetParseError_En(oracle.GetParseError())) << " at "
        << oracle.GetErrorOffset() << "; document " << testing::PrintToString(doc);
    // The EXPECT above doesn't return, and after a parse error there is no usable DOM to go on
    // with.
    if (ours.ok() != oracleOk) {
        return false;
    }
    if (!oracleOk) {
        ++tally.rejected;
        return true;
    }
    ++tally.accepted;
    expectSameConfig(doc, oracle);
    // expectSameConfig() returns nothing, so its outcome is read from the test's failure state.
    // The caller stops at the first false, so no earlier case can have set it.
    return !testing::Test::HasFailure();
}

TEST(Differential, AgreesWithTheOracleOnGeneratedAndMutatedDocuments) {
    constexpr std::size_t kCases = 50'000;
    // The fixed seed makes a reported case number reproducible: running again reaches the same
    // document.
    Rng rng(20240611);
    Generator gen(rng);
    Tally tally;
    for (std::size_t i = 0; i < kCases; ++i) {
        std::string doc = gen.document();
        if (i % 4 != 0) {  // one in four stays as generated, valid
            mutate(doc, rng);
        }
        if (!compare(doc, tally)) {
            FAIL() << "case " << i;
        }
    }
    std::printf(
        "%zu cases: %zu accepted by both, %zu rejected by both; left out: %zu lone "
        "surrogate escapes, %zu huge numbers; %zu raw NUL bytes rejected\n",
        kCases, tally.accepted, tally.rejected, tally.loneSurrogate, tally.hugeNumber,
        tally.nulByte);
    // The unmutated quarter is 12,500 documents, exactly kCases / 4, so passing this also takes
    // mutated documents that stayed valid.
    EXPECT_GT(tally.accepted, kCases / 4);
    EXPECT_GT(tally.rejected, kCases / 4);
    // Keeps the comparison meaningful: fewer than 10,000 of the 50,000 cases may bypass the
    // oracle's verdict.
    EXPECT_LT(tally.loneSurrogate + tally.hugeNumber + tally.nulByte, kCases / 5);
}

}  // namespace
}  // namespace ovra
