// libFuzzer target for the configuration reader: decodeConfig and validateJson on any bytes.
// Besides what the sanitizers catch, it checks the reader's promises and aborts when one fails:
// - validateJson and decodeConfig agree on syntax: a document with a syntax error fails
//   decoding with that same error text, and a valid one fails it only with a type error;
// - every raw text of a decoded configuration is itself a valid document, with no whitespace
//   around it, and occurs in the input byte for byte;
// - the span of every member or element of a valid top-level container re-validates, and
//   reading it again gives the span back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/json_reader.h"

namespace {

using ovra::JsonKind;
using ovra::JsonReader;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

bool isWhitespace(char ch) {
    return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t';
}

void checkSpan(std::string_view doc, std::string_view span) {
    check(!span.empty(), "a value's span is not empty");
    check(!isWhitespace(span.front()) && !isWhitespace(span.back()),
          "a span holds no surrounding whitespace");
    check(span.data() >= doc.data() && span.data() + span.size() <= doc.data() + doc.size(),
          "a span lies inside its document");
    check(ovra::validateJson(span).ok(), "a span re-validates");
    const std::string padded = "\t" + std::string(span) + " \n";
    JsonReader again(padded);
    auto respan = again.skipValue();
    check(respan && respan.value() == span, "a span read again is itself");
}

// The spans of the top-level container's members or elements, checked one by one.
void checkChildSpans(std::string_view doc) {
    JsonReader r(doc);
    auto kind = r.peek();
    check(kind.ok(), "peek on a valid document");
    std::string name;
    if (kind.value() == JsonKind::object) {
        check(r.beginObject().ok(), "beginObject on a valid object");
        for (auto more = r.nextMember(name); more && more.value(); more = r.nextMember(name)) {
            auto span = r.skipValue();
            check(span.ok(), "skipValue on a valid member");
            checkSpan(doc, span.value());
        }
    } else if (kind.value() == JsonKind::array) {
        check(r.beginArray().ok(), "beginArray on a valid array");
        for (auto more = r.nextElement(); more && more.value(); more = r.nextElement()) {
            auto span = r.skipValue();
            check(span.ok(), "skipValue on a valid element");
            checkSpan(doc, span.value());
        }
    } else {
        auto span = r.skipValue();
        check(span.ok(), "skipValue on a valid scalar");
        checkSpan(doc, span.value());
    }
    check(r.finish().ok(), "a valid document ends after its value");
}

void checkRawText(std::string_view doc, const std::string& raw) {
    check(!raw.empty(), "a raw text is not empty");
    check(!isWhitespace(raw.front()) && !isWhitespace(raw.back()),
          "a raw text holds no surrounding whitespace");
    check(ovra::validateJson(raw).ok(), "a raw text is valid JSON");
    check(doc.find(raw) != std::string_view::npos, "a raw text occurs in the document");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc(reinterpret_cast<const char*>(data), size);
    const ovra::Status syntax = ovra::validateJson(doc);
    const auto cfg = ovra::decodeConfig(doc);
    if (!syntax) {
        check(!cfg.ok(), "decodeConfig fails on a syntax error");
        check(cfg.error().text() == syntax.error().text(), "both report the same syntax error");
        return 0;
    }
    checkChildSpans(doc);
    if (!cfg) {
        const std::string& text = cfg.error().text();
        check(text.find(" at offset ") == std::string::npos && text != "unexpected end of input",
              "a valid document fails decoding only with a type error");
        return 0;
    }
    for (const std::string& raw : cfg.value().Servers) {
        checkRawText(doc, raw);
    }
    for (const ovra::ClientEntry& ce : cfg.value().Clients) {
        if (!ce.Config.empty()) {
            checkRawText(doc, ce.Config);
        }
    }
    return 0;
}
