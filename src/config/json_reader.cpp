// The reader's scanners: one tight loop per token kind over raw pointers. A scanner returns
// the position after its token, or nullptr after recording a Fault; faults become error texts
// only at the public surface, so the hot paths neither allocate nor build strings.
#include "config/json_reader.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ovra {
namespace {

enum class FaultKind { endOfInput, badChar, controlChar, badUtf8, badEscape };

struct Fault {
    FaultKind kind = FaultKind::endOfInput;
    const char* at = nullptr;
    const char* expected = nullptr;  // what would have been valid at `at`, for badChar
};

// The document's bounds and the first fault met while scanning it.
struct Cursor {
    const char* begin;
    const char* end;
    Fault fault{};

    std::nullptr_t fail(FaultKind kind, const char* at, const char* expected = nullptr) {
        fault = Fault{kind, at, expected};
        return nullptr;
    }
    Error error() const;
};

std::string describeByte(unsigned char b) {
    if (b >= 0x20 && b < 0x7f) {
        return std::string("character '") + static_cast<char>(b) + "'";
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "byte 0x%02x", b);
    return buf;
}

Error Cursor::error() const {
    if (fault.kind == FaultKind::endOfInput) {
        return Error("unexpected end of input");
    }
    const auto offset = std::to_string(fault.at - begin);
    const auto byte = static_cast<unsigned char>(*fault.at);
    switch (fault.kind) {
        case FaultKind::controlChar:
            return Error("unescaped control " + describeByte(byte) + " in string at offset " +
                         offset);
        case FaultKind::badUtf8:
            return Error("invalid UTF-8 " + describeByte(byte) + " in string at offset " + offset);
        case FaultKind::badEscape:
            return Error("invalid escape: " + describeByte(byte) + " after a backslash at offset " +
                         offset);
        default:
            break;
    }
    if (fault.at == begin && end - begin >= 3 && std::memcmp(begin, "\xEF\xBB\xBF", 3) == 0) {
        return Error("byte order mark at offset 0: a document must start with its value");
    }
    std::string text = "invalid " + describeByte(byte) + " at offset " + offset;
    if (fault.expected != nullptr) {
        text.append(" (expected ").append(fault.expected).append(")");
    }
    return Error(std::move(text));
}

constexpr unsigned char u8(char ch) {
    return static_cast<unsigned char>(ch);
}

constexpr bool isWhitespace(char ch) {
    return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t';
}

constexpr bool isDigit(char ch) {
    return ch >= '0' && ch <= '9';
}

const char* skipWhitespace(const char* p, const char* end) {
    while (p != end && isWhitespace(*p)) {
        ++p;
    }
    return p;
}

// Bytes a string may hold as they are: printable ASCII other than the quote and backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
    std::array<bool, 256> table{};
    for (int b = 0x20; b < 0x80; ++b) {
        table[b] = b != '"' && b != '\\';
    }
    return table;
}();

// Whether any of the 8 bytes in `w` is a quote, a backslash, below 0x20 or above 0x7f: the
// bytes a string scanner must look at one by one.
bool wordNeedsLook(std::uint64_t w) {
    constexpr std::uint64_t k01 = 0x0101010101010101ULL;
    constexpr std::uint64_t k80 = 0x8080808080808080ULL;
    auto hasZeroByte = [](std::uint64_t v) { return (v - k01) & ~v & k80; };
    const std::uint64_t lowOrHigh = ((w - k01 * 0x20) | w) & k80;
    return (lowOrHigh | hasZeroByte(w ^ (k01 * '"')) | hasZeroByte(w ^ (k01 * '\\'))) != 0;
}

// Skips whole 8-byte words of plain string bytes; stops at the word holding the first byte
// that needs a look, or with fewer than 8 bytes left.
const char* skipPlainWords(const char* p, const char* end) {
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (wordNeedsLook(word)) {
            break;
        }
        p += 8;
    }
    return p;
}

#if defined(__SSE2__)
// Skips plain string bytes 16 at a time and stops on the first byte that needs a look, or with
// fewer than 16 bytes left. Compared as signed bytes, 0x80..0xFF are below 0x20 too.
const char* skipPlainBlocks(const char* p, const char* end) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmplt_epi8(v, space));
        if (const int mask = _mm_movemask_epi8(special); mask != 0) {
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
        p += 16;
    }
    return p;
}
#else
const char* skipPlainBlocks(const char* p, const char*) {
    return p;
}
#endif

// One well-formed UTF-8 sequence (Unicode Table 3-7) starting at the non-ASCII byte `p`.
const char* skipUtf8Sequence(Cursor& c, const char* p) {
    const unsigned char lead = u8(*p);
    int trail = 0;
    unsigned char lo = 0x80;  // bounds of the first continuation byte
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        lo = lead == 0xE0 ? 0xA0 : 0x80;  // overlong
        hi = lead == 0xED ? 0x9F : 0xBF;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        lo = lead == 0xF0 ? 0x90 : 0x80;  // overlong
        hi = lead == 0xF4 ? 0x8F : 0xBF;  // above U+10FFFF
    } else {
        return c.fail(FaultKind::badUtf8, p);
    }
    for (int i = 1; i <= trail; ++i) {
        if (p + i == c.end) {
            return c.fail(FaultKind::endOfInput, c.end);
        }
        const unsigned char b = u8(p[i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
            return c.fail(FaultKind::badUtf8, p + i);
        }
    }
    return p + 1 + trail;
}

int hexValue(char ch) {
    if (isDigit(ch)) {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

// The four hex digits at `p` (which has at least four bytes) as one UTF-16 code unit.
std::optional<char32_t> parseHex4(const char* p) {
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
        const int v = hexValue(p[i]);
        if (v < 0) {
            return std::nullopt;
        }
        unit = unit << 4 | static_cast<char32_t>(v);
    }
    return unit;
}

// The four hex digits of a "\u" escape at `p`, reporting the first missing or bad one.
const char* scanHex4(Cursor& c, const char* p, char32_t& unit) {
    for (int i = 0; i < 4; ++i) {
        if (p + i == c.end) {
            return c.fail(FaultKind::endOfInput, c.end);
        }
        if (hexValue(p[i]) < 0) {
            return c.fail(FaultKind::badChar, p + i, "a hexadecimal digit");
        }
    }
    unit = *parseHex4(p);
    return p + 4;
}

void appendUtf8(std::string& out, char32_t cp) {
    auto byte = [](char32_t v) { return static_cast<char>(v); };
    if (cp < 0x80) {
        out.push_back(byte(cp));
    } else if (cp < 0x800) {
        out.push_back(byte(0xC0 | cp >> 6));
        out.push_back(byte(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(byte(0xE0 | cp >> 12));
        out.push_back(byte(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(byte(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(byte(0xF0 | cp >> 18));
        out.push_back(byte(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(byte(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(byte(0x80 | (cp & 0x3F)));
    }
}

// Appends the code point of the code unit `unit` of a "\u" escape that ended at `p`: a high
// surrogate takes the low one escaped right after it; a surrogate without its partner becomes
// U+FFFD. Returns the position after everything consumed.
const char* decodeCodeUnit(const char* p, const char* end, char32_t unit, std::string& out) {
    char32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        std::optional<char32_t> low;
        if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            low = parseHex4(p + 2);
        }
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            cp = 0x10000 + ((unit - 0xD800) << 10) + (*low - 0xDC00);
            p += 6;
        } else {
            cp = 0xFFFD;
        }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        cp = 0xFFFD;
    }
    appendUtf8(out, cp);
    return p;
}

char simpleEscape(char ch) {
    switch (ch) {
        case '"':
        case '\\':
        case '/':
            return ch;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

// One escape starting at the backslash `p`; with Decode, its text is appended to `out`.
template <bool Decode>
const char* scanEscape(Cursor& c, const char* p, std::string* out) {
    if (c.end - p < 2) {
        return c.fail(FaultKind::endOfInput, c.end);
    }
    if (const char ch = simpleEscape(p[1]); ch != 0) {
        if constexpr (Decode) {
            out->push_back(ch);
        }
        return p + 2;
    }
    if (p[1] != 'u') {
        return c.fail(FaultKind::badEscape, p + 1);
    }
    char32_t unit = 0;
    const char* after = scanHex4(c, p + 2, unit);
    if constexpr (Decode) {
        if (after != nullptr) {
            after = decodeCodeUnit(after, c.end, unit, *out);
        }
    }
    return after;
}

// The string whose opening quote is at `p`; with Decode, its decoded text is appended to
// `out`. Returns the position after the closing quote.
template <bool Decode>
const char* scanString(Cursor& c, const char* p, std::string* out) {
    const char* const end = c.end;
    ++p;
    const char* run = p;  // start of the bytes not yet appended to `out`
    for (;;) {
        p = skipPlainWords(skipPlainBlocks(p, end), end);
        while (p != end && kPlainStringByte[u8(*p)]) {
            ++p;
        }
        if (p == end) {
            return c.fail(FaultKind::endOfInput, end);
        }
        if (*p == '"') {
            if constexpr (Decode) {
                out->append(run, p);
            }
            return p + 1;
        }
        if (*p == '\\') {
            if constexpr (Decode) {
                out->append(run, p);
            }
            p = scanEscape<Decode>(c, p, out);
            run = p;
        } else if (u8(*p) < 0x20) {
            return c.fail(FaultKind::controlChar, p);
        } else {
            p = skipUtf8Sequence(c, p);
        }
        if (p == nullptr) {
            return nullptr;
        }
    }
}

const char* scanDigits(Cursor& c, const char* p) {
    if (p == c.end) {
        return c.fail(FaultKind::endOfInput, p);
    }
    if (!isDigit(*p)) {
        return c.fail(FaultKind::badChar, p, "a digit");
    }
    while (p != c.end && isDigit(*p)) {
        ++p;
    }
    return p;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? starting at `p`, of any length.
const char* scanNumber(Cursor& c, const char* p) {
    const char* const end = c.end;
    if (*p == '-') {
        ++p;
    }
    if (p != end && *p == '0') {
        ++p;
    } else if (p = scanDigits(c, p); p == nullptr) {
        return nullptr;
    }
    if (p != end && *p == '.') {
        if (p = scanDigits(c, p + 1); p == nullptr) {
            return nullptr;
        }
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '+' || *p == '-')) {
            ++p;
        }
        p = scanDigits(c, p);
    }
    return p;
}

const char* scanLiteral(Cursor& c, const char* p, std::string_view word, const char* expected) {
    for (const char ch : word) {
        if (p == c.end) {
            return c.fail(FaultKind::endOfInput, p);
        }
        if (*p != ch) {
            return c.fail(FaultKind::badChar, p, expected);
        }
        ++p;
    }
    return p;
}

// Any one value starting at `p` (no whitespace before it), containers included, using
// `closers` as the stack of open containers. Returns the position after the value.
const char* skipValueAt(Cursor& c, const char* p, std::vector<char>& closers) {
    const char* const end = c.end;
    closers.clear();
    bool wantName = false;  // an object member's name and colon come before the next value
    for (;;) {
        if (wantName) {
            if (p == end) {
                return c.fail(FaultKind::endOfInput, p);
            }
            if (*p != '"') {
                return c.fail(FaultKind::badChar, p, "a member name");
            }
            if (p = scanString<false>(c, p, nullptr); p == nullptr) {
                return nullptr;
            }
            p = skipWhitespace(p, end);
            if (p == end) {
                return c.fail(FaultKind::endOfInput, p);
            }
            if (*p != ':') {
                return c.fail(FaultKind::badChar, p, "':'");
            }
            p = skipWhitespace(p + 1, end);
            wantName = false;
        }
        if (p == end) {
            return c.fail(FaultKind::endOfInput, p);
        }
        switch (*p) {
            case '{':
                p = skipWhitespace(p + 1, end);
                if (p != end && *p == '}') {
                    ++p;
                    break;
                }
                closers.push_back('}');
                wantName = true;
                continue;
            case '[':
                p = skipWhitespace(p + 1, end);
                if (p != end && *p == ']') {
                    ++p;
                    break;
                }
                closers.push_back(']');
                continue;
            case '"':
                p = scanString<false>(c, p, nullptr);
                break;
            case 't':
                p = scanLiteral(c, p, "true", "true");
                break;
            case 'f':
                p = scanLiteral(c, p, "false", "false");
                break;
            case 'n':
                p = scanLiteral(c, p, "null", "null");
                break;
            default:
                if (*p != '-' && !isDigit(*p)) {
                    return c.fail(FaultKind::badChar, p, "a value");
                }
                p = scanNumber(c, p);
                break;
        }
        if (p == nullptr) {
            return nullptr;
        }
        // A value has ended: close containers until one goes on after a comma.
        for (;;) {
            if (closers.empty()) {
                return p;
            }
            p = skipWhitespace(p, end);
            if (p == end) {
                return c.fail(FaultKind::endOfInput, p);
            }
            if (*p == ',') {
                wantName = closers.back() == '}';
                p = skipWhitespace(p + 1, end);
                break;
            }
            if (*p != closers.back()) {
                return c.fail(FaultKind::badChar, p,
                              closers.back() == '}' ? "',' or '}'" : "',' or ']'");
            }
            ++p;
            closers.pop_back();
        }
    }
}

// A member's name at `p`, decoded into `name`, and its colon. Returns the position after the
// colon.
const char* scanMemberName(Cursor& c, const char* p, std::string& name) {
    if (p == c.end) {
        return c.fail(FaultKind::endOfInput, p);
    }
    if (*p != '"') {
        return c.fail(FaultKind::badChar, p, "a member name");
    }
    if (p = scanString<true>(c, p, &name); p == nullptr) {
        return nullptr;
    }
    p = skipWhitespace(p, c.end);
    if (p == c.end) {
        return c.fail(FaultKind::endOfInput, p);
    }
    if (*p != ':') {
        return c.fail(FaultKind::badChar, p, "':'");
    }
    return p + 1;
}

Cursor cursorOver(std::string_view doc) {
    return Cursor{doc.data(), doc.data() + doc.size()};
}

std::optional<JsonKind> kindAt(char ch) {
    switch (ch) {
        case '{':
            return JsonKind::object;
        case '[':
            return JsonKind::array;
        case '"':
            return JsonKind::string;
        case 't':
        case 'f':
            return JsonKind::boolean;
        case 'n':
            return JsonKind::null;
        default:
            if (ch == '-' || isDigit(ch)) {
                return JsonKind::number;
            }
            return std::nullopt;
    }
}

}  // namespace

std::string_view describeKind(JsonKind kind) {
    switch (kind) {
        case JsonKind::object:
            return "an object";
        case JsonKind::array:
            return "an array";
        case JsonKind::string:
            return "a string";
        case JsonKind::number:
            return "a number";
        case JsonKind::boolean:
            return "a boolean";
        case JsonKind::null:
            return "null";
    }
    return "a value";
}

Status validateJson(std::string_view doc) {
    JsonReader r(doc);
    if (auto value = r.skipValue(); !value) {
        return value.error();
    }
    return r.finish();
}

// Each operation scans from pos_ with a fresh Cursor and moves pos_ only on success.

Result<JsonKind> JsonReader::peek() {
    Cursor c = cursorOver(doc_);
    const char* p = skipWhitespace(c.begin + pos_, c.end);
    pos_ = static_cast<std::size_t>(p - c.begin);
    if (p == c.end) {
        c.fail(FaultKind::endOfInput, p);
        return c.error();
    }
    if (auto kind = kindAt(*p)) {
        return *kind;
    }
    c.fail(FaultKind::badChar, p, "a value");
    return c.error();
}

Result<std::string_view> JsonReader::skipValue() {
    Cursor c = cursorOver(doc_);
    const char* start = skipWhitespace(c.begin + pos_, c.end);
    const char* stop = skipValueAt(c, start, closers_);
    if (stop == nullptr) {
        return c.error();
    }
    pos_ = static_cast<std::size_t>(stop - c.begin);
    return std::string_view(start, static_cast<std::size_t>(stop - start));
}

Result<std::string_view> JsonReader::readNumber() {
    Cursor c = cursorOver(doc_);
    const char* start = skipWhitespace(c.begin + pos_, c.end);
    const char* stop = nullptr;
    if (start == c.end) {
        c.fail(FaultKind::endOfInput, start);
    } else if (*start != '-' && !isDigit(*start)) {
        c.fail(FaultKind::badChar, start, "a number");
    } else {
        stop = scanNumber(c, start);
    }
    if (stop == nullptr) {
        return c.error();
    }
    pos_ = static_cast<std::size_t>(stop - c.begin);
    return std::string_view(start, static_cast<std::size_t>(stop - start));
}

Status JsonReader::readString(std::string& out) {
    Cursor c = cursorOver(doc_);
    const char* start = skipWhitespace(c.begin + pos_, c.end);
    const char* stop = nullptr;
    out.clear();
    if (start == c.end) {
        c.fail(FaultKind::endOfInput, start);
    } else if (*start != '"') {
        c.fail(FaultKind::badChar, start, "a string");
    } else {
        stop = scanString<true>(c, start, &out);
    }
    if (stop == nullptr) {
        return c.error();
    }
    pos_ = static_cast<std::size_t>(stop - c.begin);
    return {};
}

Status JsonReader::begin(char open, const char* expected) {
    Cursor c = cursorOver(doc_);
    const char* p = skipWhitespace(c.begin + pos_, c.end);
    if (p == c.end) {
        c.fail(FaultKind::endOfInput, p);
        return c.error();
    }
    if (*p != open) {
        c.fail(FaultKind::badChar, p, expected);
        return c.error();
    }
    pos_ = static_cast<std::size_t>(p + 1 - c.begin);
    afterOpen_ = true;
    return {};
}

Status JsonReader::beginObject() {
    return begin('{', "'{'");
}

Result<bool> JsonReader::nextMember(std::string& name) {
    Cursor c = cursorOver(doc_);
    const char* p = skipWhitespace(c.begin + pos_, c.end);
    const bool first = std::exchange(afterOpen_, false);
    if (p != c.end && *p == '}') {
        pos_ = static_cast<std::size_t>(p + 1 - c.begin);
        return false;
    }
    if (!first && p != c.end) {
        if (*p != ',') {
            c.fail(FaultKind::badChar, p, "',' or '}'");
            return c.error();
        }
        p = skipWhitespace(p + 1, c.end);
    }
    name.clear();
    if (p = scanMemberName(c, p, name); p == nullptr) {
        return c.error();
    }
    pos_ = static_cast<std::size_t>(p - c.begin);
    return true;
}

Status JsonReader::beginArray() {
    return begin('[', "'['");
}

Result<bool> JsonReader::nextElement() {
    Cursor c = cursorOver(doc_);
    const char* p = skipWhitespace(c.begin + pos_, c.end);
    const bool first = std::exchange(afterOpen_, false);
    if (p == c.end) {
        c.fail(FaultKind::endOfInput, p);
        return c.error();
    }
    if (*p == ']') {
        pos_ = static_cast<std::size_t>(p + 1 - c.begin);
        return false;
    }
    if (!first) {
        if (*p != ',') {
            c.fail(FaultKind::badChar, p, "',' or ']'");
            return c.error();
        }
        ++p;
    }
    pos_ = static_cast<std::size_t>(p - c.begin);
    return true;
}

Status JsonReader::finish() {
    Cursor c = cursorOver(doc_);
    const char* p = skipWhitespace(c.begin + pos_, c.end);
    pos_ = static_cast<std::size_t>(p - c.begin);
    if (p != c.end) {
        c.fail(FaultKind::badChar, p, "end of input");
        return c.error();
    }
    return {};
}

}  // namespace ovra
