// The reader against JSONTestSuite's parsing corpus: every y_ document accepted, every n_
// document rejected, every i_ document (where RFC 8259 leaves the choice open) handled as
// json_reader.h documents, and the span of every value in every y_ document exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/json_reader.h"

namespace ovra {
namespace {

namespace fs = std::filesystem;

struct Sample {
    std::string name;
    std::string bytes;
};

class Conformance : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::path(OVRA_JSON_TEST_SUITE_DIR) / "test_parsing";
        if (!fs::is_directory(dir_)) {
            FAIL() << "no JSONTestSuite at " << dir_;
        }
    }

    // Every sample whose file name starts with `prefix`, in name order.
    std::vector<Sample> samples(std::string_view prefix) const {
        std::vector<Sample> out;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(prefix) && name.ends_with(".json")) {
                std::ifstream in(entry.path(), std::ios::binary);
                std::ostringstream bytes;
                bytes << in.rdbuf();
                out.push_back({name, bytes.str()});
            }
        }
        std::sort(out.begin(), out.end(),
                  [](const Sample& a, const Sample& b) { return a.name < b.name; });
        return out;
    }

    fs::path dir_;
};

TEST_F(Conformance, AcceptsEveryValidDocument) {
    const auto all = samples("y_");
    ASSERT_GT(all.size(), 90u);
    for (const Sample& s : all) {
        Status err = validateJson(s.bytes);
        EXPECT_TRUE(err) << s.name << ": " << err.error().text();
    }
}

TEST_F(Conformance, RejectsEveryInvalidDocument) {
    const auto all = samples("n_");
    ASSERT_GT(all.size(), 150u);
    for (const Sample& s : all) {
        EXPECT_FALSE(validateJson(s.bytes)) << s.name << " was accepted";
    }
}

// The outcome for each implementation-defined sample under the reader's documented choices:
// numbers of any size are valid, escaped lone surrogates are valid, invalid UTF-8, a BOM and
// UTF-16 are not. A sample missing from the table fails the test until it has been decided.
TEST_F(Conformance, DecidesImplementationDefinedDocumentsAsDocumented) {
    const std::map<std::string, bool> accepted{
        {"i_number_double_huge_neg_exp.json", true},
        {"i_number_huge_exp.json", true},
        {"i_number_neg_int_huge_exp.json", true},
        {"i_number_pos_double_huge_exp.json", true},
        {"i_number_real_neg_overflow.json", true},
        {"i_number_real_pos_overflow.json", true},
        {"i_number_real_underflow.json", true},
        {"i_number_too_big_neg_int.json", true},
        {"i_number_too_big_pos_int.json", true},
        {"i_number_very_big_negative_int.json", true},
        {"i_object_key_lone_2nd_surrogate.json", true},
        {"i_string_1st_surrogate_but_2nd_missing.json", true},
        {"i_string_1st_valid_surrogate_2nd_invalid.json", true},
        {"i_string_UTF-16LE_with_BOM.json", false},
        {"i_string_UTF-8_invalid_sequence.json", false},
        {"i_string_UTF8_surrogate_U+D800.json", false},
        {"i_string_incomplete_surrogate_and_escape_valid.json", true},
        {"i_string_incomplete_surrogate_pair.json", true},
        {"i_string_incomplete_surrogates_escape_valid.json", true},
        {"i_string_invalid_lonely_surrogate.json", true},
        {"i_string_invalid_surrogate.json", true},
        {"i_string_invalid_utf-8.json", false},
        {"i_string_inverted_surrogates_U+1D11E.json", true},
        {"i_string_iso_latin_1.json", false},
        {"i_string_lone_second_surrogate.json", true},
        {"i_string_lone_utf8_continuation_byte.json", false},
        {"i_string_not_in_unicode_range.json", false},
        {"i_string_overlong_sequence_2_bytes.json", false},
        {"i_string_overlong_sequence_6_bytes.json", false},
        {"i_string_overlong_sequence_6_bytes_null.json", false},
        {"i_string_truncated-utf-8.json", false},
        {"i_string_utf16BE_no_BOM.json", false},
        {"i_string_utf16LE_no_BOM.json", false},
        {"i_structure_500_nested_arrays.json", true},
        {"i_structure_UTF-8_BOM_empty_object.json", false},
    };
    const auto all = samples("i_");
    ASSERT_FALSE(all.empty());
    for (const Sample& s : all) {
        Status err = validateJson(s.bytes);
        auto it = accepted.find(s.name);
        if (it == accepted.end()) {
            ADD_FAILURE() << s.name << " is not classified; the reader "
                          << (!err ? "rejects it: " + err.error().text() : "accepts it");
            continue;
        }
        EXPECT_EQ(err.ok(), it->second)
            << s.name << (!err ? ": " + err.error().text() : " was accepted");
    }
}

// A canonical text of a decoded value, the same for the same value however it is written:
// strings decoded and then quoted byte by byte, numbers as written, nothing between tokens.
std::string hexQuoted(std::string_view decoded) {
    std::string out = "\"";
    for (const char ch : decoded) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(ch));
        out.append(buf);
    }
    return out + "\"";
}

bool isJsonWhitespace(char ch) {
    return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t';
}

// The canonical text of the value that comes next in `r`, read through the pull operations
// alone, in one pass over the document.
std::string pullValue(JsonReader& r) {
    auto kind = r.peek();
    if (!kind) {
        return "<" + kind.error().text() + ">";
    }
    std::string out;
    std::string text;
    switch (kind.value()) {
        case JsonKind::object:
            EXPECT_TRUE(r.beginObject());
            out = "{";
            for (auto more = r.nextMember(text); more && more.value(); more = r.nextMember(text)) {
                out += hexQuoted(text) + ":" + pullValue(r) + ",";
            }
            return out + "}";
        case JsonKind::array:
            EXPECT_TRUE(r.beginArray());
            out = "[";
            for (auto more = r.nextElement(); more && more.value(); more = r.nextElement()) {
                out += pullValue(r) + ",";
            }
            return out + "]";
        case JsonKind::string:
            EXPECT_TRUE(r.readString(text));
            return hexQuoted(text);
        case JsonKind::number: {
            auto number = r.readNumber();
            return number ? std::string(number.value()) : "<bad number>";
        }
        default: {
            auto literal = r.skipValue();
            return literal ? std::string(literal.value()) : "<bad literal>";
        }
    }
}

// Checks one span handed back for a member or element of the container spanning `parent`.
void checkChildSpan(std::string_view parent, std::string_view span, const std::string& where) {
    ASSERT_FALSE(span.empty()) << where;
    EXPECT_FALSE(isJsonWhitespace(span.front()) || isJsonWhitespace(span.back()))
        << where << ": span " << testing::PrintToString(std::string(span));
    EXPECT_TRUE(span.data() > parent.data() &&
                span.data() + span.size() < parent.data() + parent.size())
        << where << ": span outside its container";
    Status err = validateJson(span);
    EXPECT_TRUE(err) << where << ": " << err.error().text();
}

// The canonical text of the one value `span` holds, read by skipping each member and element
// to its span, checking it, and reading that span again as a document of its own.
std::string spanValue(std::string_view span, const std::string& where) {
    JsonReader r(span);
    auto kind = r.peek();
    if (!kind) {
        ADD_FAILURE() << where << ": " << kind.error().text();
        return "<error>";
    }
    std::string out;
    std::string name;
    auto child = [&](const std::string& at) {
        auto skipped = r.skipValue();
        if (!skipped) {
            ADD_FAILURE() << at << ": " << skipped.error().text();
            return std::string("<error>");
        }
        checkChildSpan(span, skipped.value(), at);
        return spanValue(skipped.value(), at);
    };
    if (kind.value() == JsonKind::object) {
        EXPECT_TRUE(r.beginObject());
        out = "{";
        for (auto more = r.nextMember(name); more && more.value(); more = r.nextMember(name)) {
            out += hexQuoted(name) + ":" + child(where + "." + name) + ",";
        }
        out += "}";
    } else if (kind.value() == JsonKind::array) {
        EXPECT_TRUE(r.beginArray());
        out = "[";
        std::size_t i = 0;
        for (auto more = r.nextElement(); more && more.value(); more = r.nextElement()) {
            out += child(where + "[" + std::to_string(i++) + "]") + ",";
        }
        out += "]";
    } else {
        out = pullValue(r);
    }
    EXPECT_TRUE(r.finish()) << where << ": the span holds more than its value";
    return out;
}

// Every value of every valid document, at any depth, has a span that starts and ends with the
// value itself, is valid on its own, and read again gives the same value as the one pass over
// the whole document.
TEST_F(Conformance, EveryValueSpanIsExact) {
    const auto all = samples("y_");
    ASSERT_GT(all.size(), 90u);
    for (const Sample& s : all) {
        JsonReader whole(s.bytes);
        const std::string onePass = pullValue(whole);
        EXPECT_TRUE(whole.finish()) << s.name;

        JsonReader top(s.bytes);
        auto span = top.skipValue();
        ASSERT_TRUE(span) << s.name;
        const std::string_view doc(s.bytes);
        const auto first = doc.find_first_not_of(" \n\r\t");
        const auto last = doc.find_last_not_of(" \n\r\t");
        EXPECT_EQ(span.value(), doc.substr(first, last - first + 1)) << s.name;
        EXPECT_EQ(spanValue(span.value(), s.name), onePass) << s.name;
    }
}

}  // namespace
}  // namespace ovra
