// The JSON reader: which documents it accepts and the error text of those it rejects, the exact
// span of each value, string decoding, and documents far deeper or longer than any config.
#include "config/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/printable.h"
#include "test_support.h"

namespace ovra {
namespace {

using namespace std::string_literals;
using testing_support::repeat;

// Folds success and failure into one string, so a single comparison checks both acceptance and the
// exact message, and a mismatch prints the text that was really given.
std::string errorText(const Status& s) {
    return s ? "ok" : s.error().text();
}

// One document with its expected outcome. The document is a std::string rather than a C string
// because some cases hold a zero byte.
struct SyntaxCase {
    std::string doc;
    std::string want;  // "ok", or the exact error text
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as SyntaxCase. Many documents hold control bytes or broken UTF-8, which would garble
// the test output if written raw.
void PrintTo(const SyntaxCase& c, std::ostream* os) {
    *os << testing_support::printable(c.doc);
}

// The suites below share this fixture and its one test body. They differ only in their cases and
// in the prefix that INSTANTIATE_TEST_SUITE_P gives them.
class Syntax : public testing::TestWithParam<SyntaxCase> {};

TEST_P(Syntax, ValidatesWholeDocument) {
    EXPECT_EQ(errorText(validateJson(GetParam().doc)), GetParam().want)
        << "document: " << testing::PrintToString(GetParam().doc);
}

// Acceptance is about grammar, not meaning: a number too large for any built-in type passes, as do
// a repeated member name and an escaped surrogate without its partner. What such surrogates decode
// to is checked in the LoneSurrogates suite.
INSTANTIATE_TEST_SUITE_P(
    Accepted, Syntax,
    testing::Values(SyntaxCase{"{}", "ok"}, SyntaxCase{" \t\r\n[ ]\n ", "ok"},
                    SyntaxCase{"null", "ok"}, SyntaxCase{"true", "ok"}, SyntaxCase{"false", "ok"},
                    SyntaxCase{"0", "ok"}, SyntaxCase{"-0", "ok"}, SyntaxCase{"-0.0e+0", "ok"},
                    SyntaxCase{"1E-7", "ok"}, SyntaxCase{"123456789012345678901234567890", "ok"},
                    SyntaxCase{R"("")", "ok"}, SyntaxCase{R"("\/\b\f\n\r\t\"\\")", "ok"},
                    SyntaxCase{R"("\u0000")", "ok"}, SyntaxCase{R"("\ud800")", "ok"},
                    SyntaxCase{R"("\udc00\ud800")", "ok"}, SyntaxCase{R"("\uDBFF\uDFFF")", "ok"},
                    SyntaxCase{"\"\xC3\xA9\xF0\x9F\x98\x80\"", "ok"},      // é and an emoji
                    SyntaxCase{"\"\xF4\x8F\xBF\xBF\xEF\xBF\xBF\"", "ok"},  // U+10FFFF, U+FFFF
                    SyntaxCase{"\"\x7F\"", "ok"},                          // DEL is no control
                    SyntaxCase{R"({"a":[1,{"b":null}],"a":2})", "ok"},     // duplicates
                    SyntaxCase{R"([[[]],{"":{}}])", "ok"}));

// Offsets count bytes from zero: in "[1,]" the bracket that stands where a value is due is byte 3.
// Input that merely stops too early gets a message without an offset, so "tru" and "trUe" fail
// differently. The case with a zero byte needs the s suffix, since a plain literal would be cut at
// that byte and become "[", which fails with another message.
INSTANTIATE_TEST_SUITE_P(
    Structure, Syntax,
    testing::Values(
        SyntaxCase{"", "unexpected end of input"}, SyntaxCase{" \n ", "unexpected end of input"},
        SyntaxCase{"{", "unexpected end of input"}, SyntaxCase{"[[]", "unexpected end of input"},
        SyntaxCase{R"({"a":)", "unexpected end of input"},
        SyntaxCase{"[1,]", "invalid character ']' at offset 3 (expected a value)"},
        SyntaxCase{"[,1]", "invalid character ',' at offset 1 (expected a value)"},
        SyntaxCase{"[1 2]", "invalid character '2' at offset 3 (expected ',' or ']')"},
        SyntaxCase{"[1}", "invalid character '}' at offset 2 (expected ',' or ']')"},
        SyntaxCase{R"({"a":1])", "invalid character ']' at offset 6 (expected ',' or '}')"},
        SyntaxCase{R"({"a" 1})", "invalid character '1' at offset 5 (expected ':')"},
        SyntaxCase{R"({"a":1,})", "invalid character '}' at offset 7 (expected a member name)"},
        SyntaxCase{"{1:2}", "invalid character '1' at offset 1 (expected a member name)"},
        SyntaxCase{"{'a':2}", "invalid character ''' at offset 1 (expected a member name)"},
        SyntaxCase{"{} {}", "invalid character '{' at offset 3 (expected end of input)"},
        SyntaxCase{"tru", "unexpected end of input"},
        SyntaxCase{"trUe", "invalid character 'U' at offset 2 (expected true)"},
        SyntaxCase{"nulll", "invalid character 'l' at offset 4 (expected end of input)"},
        SyntaxCase{"NaN", "invalid character 'N' at offset 0 (expected a value)"},
        SyntaxCase{"\x01", "invalid byte 0x01 at offset 0 (expected a value)"},
        SyntaxCase{"[\x00]"s, "invalid byte 0x00 at offset 1 (expected a value)"},
        SyntaxCase{"\xEF\xBB\xBF{}",
                   "byte order mark at offset 0: a document must start with its value"}));

// A leading zero is a complete number, so in "01" the 1 is left over at offset 1. What is then
// expected depends on the surroundings: end of input at the top level, but ',' or ']' in "[-01]",
// where the leftover digit is byte 3.
INSTANTIATE_TEST_SUITE_P(
    Numbers, Syntax,
    testing::Values(SyntaxCase{"-", "unexpected end of input"},
                    SyntaxCase{"1.", "unexpected end of input"},
                    SyntaxCase{"1e+", "unexpected end of input"},
                    SyntaxCase{"-a", "invalid character 'a' at offset 1 (expected a digit)"},
                    SyntaxCase{"1.x", "invalid character 'x' at offset 2 (expected a digit)"},
                    SyntaxCase{"[1.e5]", "invalid character 'e' at offset 3 (expected a digit)"},
                    SyntaxCase{"01", "invalid character '1' at offset 1 (expected end of input)"},
                    SyntaxCase{"[-01]", "invalid character '1' at offset 3 (expected ',' or ']')"},
                    SyntaxCase{"0x1", "invalid character 'x' at offset 1 (expected end of input)"},
                    SyntaxCase{"+1", "invalid character '+' at offset 0 (expected a value)"},
                    SyntaxCase{".5", "invalid character '.' at offset 0 (expected a value)"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, Syntax,
    testing::Values(
        SyntaxCase{R"("abc)", "unexpected end of input"},
        SyntaxCase{R"("abc\)", "unexpected end of input"},
        SyntaxCase{"\"a\nb\"", "unescaped control byte 0x0a in string at offset 2"},
        SyntaxCase{"[\"0123456789\tx\"]", "unescaped control byte 0x09 in string at offset 12"},
        SyntaxCase{"\"\x1f\"", "unescaped control byte 0x1f in string at offset 1"},
        SyntaxCase{R"("\x")", "invalid escape: character 'x' after a backslash at offset 2"},
        SyntaxCase{R"("\U0041")", "invalid escape: character 'U' after a backslash at offset 2"},
        SyntaxCase{R"("\u12g4")",
                   "invalid character 'g' at offset 5 (expected a hexadecimal digit)"},
        SyntaxCase{R"("\u12")",
                   "invalid character '\"' at offset 5 (expected a hexadecimal digit)"},
        SyntaxCase{R"({"\q":1})", "invalid escape: character 'q' after a backslash at offset 3"}));

// The error points at the first byte that cannot stand where it is, not at the start of its
// sequence. E0 is a valid lead but needs A0 to BF next, so E0 80 AF fails at the 80, offset 2,
// while C0 and F5 can never lead and fail at offset 1. An offending ASCII byte is shown as a
// character and others in hexadecimal. A sequence cut off by the end of the document counts as
// unexpected end of input.
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, Syntax,
    testing::Values(
        SyntaxCase{"\"\xC0\xAF\"", "invalid UTF-8 byte 0xc0 in string at offset 1"},  // overlong
        SyntaxCase{"\"\xC1\xBF\"", "invalid UTF-8 byte 0xc1 in string at offset 1"},
        SyntaxCase{"\"\xE0\x80\xAF\"", "invalid UTF-8 byte 0x80 in string at offset 2"},
        SyntaxCase{"\"\xF0\x8F\xBF\xBF\"", "invalid UTF-8 byte 0x8f in string at offset 2"},
        SyntaxCase{"\"\xED\xA0\x80\"", "invalid UTF-8 byte 0xa0 in string at offset 2"},  // D800
        SyntaxCase{"\"\xED\xBF\xBF\"", "invalid UTF-8 byte 0xbf in string at offset 2"},  // DFFF
        SyntaxCase{"\"\xF4\x90\x80\x80\"", "invalid UTF-8 byte 0x90 in string at offset 2"},
        SyntaxCase{"\"\xF5\x80\x80\x80\"", "invalid UTF-8 byte 0xf5 in string at offset 1"},
        SyntaxCase{"\"\xFF\"", "invalid UTF-8 byte 0xff in string at offset 1"},
        SyntaxCase{"\"a\x80\"", "invalid UTF-8 byte 0x80 in string at offset 2"},  // lone
        SyntaxCase{"\"\xE2\x82\"", "invalid UTF-8 character '\"' in string at offset 3"},
        SyntaxCase{"\"\xE2\x82", "unexpected end of input"},
        SyntaxCase{"\"\xF0\x9F\x98x\"", "invalid UTF-8 character 'x' in string at offset 4"},
        SyntaxCase{"{\"\xC3\":1}", "invalid UTF-8 character '\"' in string at offset 3"},
        SyntaxCase{"\"\xE9t\xE9\"", "invalid UTF-8 character 't' in string at offset 2"}));

// Long strings take the word-at-a-time path: a special byte must be found wherever it sits
// within a word, and in the tail shorter than a word.
TEST(SyntaxLongStrings, FindsSpecialBytesAtEveryPosition) {
    // Forty bytes make five full 8-byte words, so the planted byte visits every place in a word
    // several times. The opening quote is byte 0 of the document, which is why index `at` in the
    // body is offset at + 1.
    for (std::size_t at = 0; at < 40; ++at) {
        std::string body(40, 'a');
        body[at] = '\n';
        EXPECT_EQ(errorText(validateJson("\"" + body + "\"")),
                  "unescaped control byte 0x0a in string at offset " + std::to_string(at + 1));
        body[at] = '\x80';
        EXPECT_EQ(errorText(validateJson("\"" + body + "\"")),
                  "invalid UTF-8 byte 0x80 in string at offset " + std::to_string(at + 1));
        body[at] = '"';  // closes the string early: the next byte is then left over
        // For at = 39 the planted quote is the last body byte, so what follows it is the
        // document's own closing quote at offset 41. At every earlier position an 'a' follows.
        const std::string next = at + 1 < body.size() ? "'a'" : "'\"'";
        EXPECT_EQ(errorText(validateJson("\"" + body + "\"")),
                  "invalid character " + next + " at offset " + std::to_string(at + 2) +
                      " (expected end of input)");
    }
}

// Walks `doc` as an object and returns each member's name and exact span.
std::vector<std::pair<std::string, std::string>> memberSpans(std::string_view doc) {
    // The order of calls is fixed: beginObject once, then nextMember and skipValue in turn until
    // nextMember reports no more, then finish. Each value has to be consumed before the next
    // member is asked for.
    JsonReader r(doc);
    std::vector<std::pair<std::string, std::string>> out;
    EXPECT_TRUE(r.beginObject());
    std::string name;
    for (;;) {
        auto more = r.nextMember(name);
        EXPECT_TRUE(more) << more.error().text();
        // Two different ends meet here: a failed result is an error, while a successful result
        // holding false means the object is closed. The error has to be tested first, because only
        // a success has a value to look at.
        if (!more || !more.value()) {
            break;
        }
        auto span = r.skipValue();
        EXPECT_TRUE(span) << span.error().text();
        // The EXPECT macros let the function run on, and the ASSERT ones cannot be used where a
        // value is returned, so a failure has to leave the loop by hand.
        if (!span) {
            break;
        }
        // Both parts are stored as strings of their own, because the next round writes a new name
        // into the same variable.
        out.emplace_back(name, span.value());
    }
    EXPECT_TRUE(r.finish());
    return out;
}

TEST(Spans, AreExactBytesWithoutSurroundingWhitespace) {
    const std::string doc =
        " {\n  \"a\" : [ 1 ,\n 2 ] ,\t\"b\":\"x\\\"y\"  , \"c\" :-1.5e3\n,\"d\":{ }, "
        "\"e\"\r:\r\n{\n    \"k\": [true, false, null]\n  }\n,\"f\":null}\n ";
    // Whitespace inside a container belongs to its span and whitespace around a value does not.
    // The escaped quote in "b" must not end that string early, and the number must stop before the
    // newline that follows it.
    const std::vector<std::pair<std::string, std::string>> want{
        {"a", "[ 1 ,\n 2 ]"},
        {"b", "\"x\\\"y\""},
        {"c", "-1.5e3"},
        {"d", "{ }"},
        {"e", "{\n    \"k\": [true, false, null]\n  }"},
        {"f", "null"},
    };
    EXPECT_EQ(memberSpans(doc), want);

    // The same operation on a fresh reader takes the root object as one value, so nested and
    // top-level spans follow the same rule.
    JsonReader whole(doc);
    auto span = whole.skipValue();
    ASSERT_TRUE(span);
    EXPECT_EQ(span.value(), doc.substr(1, doc.size() - 3));  // " " before, "\n " after
}

// A span read again on its own is a whole document whose span is itself.
TEST(Spans, ReadAgainGiveTheSameValue) {
    const std::string doc = R"({"s":"a\u00e9\n", "n":-0.5E+10, "o":{"x":[1,[2,[3]]]}, "z":[ ]})";
    for (const auto& [name, span] : memberSpans(doc)) {
        EXPECT_TRUE(validateJson(span)) << name;
        // The added blanks, newline and tab must not show up in the second span, so comparing it
        // with the first also checks trimming on both sides.
        const std::string padded = " \n" + span + "\t";
        JsonReader again(padded);
        auto respan = again.skipValue();
        ASSERT_TRUE(respan) << name;
        EXPECT_EQ(respan.value(), span);
    }
}

TEST(Spans, OfArrayElements) {
    JsonReader r("[ 1 ,\"two\" , [3] ,{ \"4\" : 4 } ]");
    ASSERT_TRUE(r.beginArray());
    std::vector<std::string> spans;
    for (;;) {
        // nextElement takes care of the commas and of the closing bracket, and a value of false
        // says that the bracket has been passed. A failing ASSERT leaves the test at once, so no
        // break is needed for errors here.
        auto more = r.nextElement();
        ASSERT_TRUE(more) << more.error().text();
        if (!more.value()) {
            break;
        }
        auto span = r.skipValue();
        ASSERT_TRUE(span) << span.error().text();
        spans.emplace_back(span.value());
    }
    // The parentheses around the vector are needed: the preprocessor does not treat braces as
    // grouping, so the commas in the list would otherwise split the macro's arguments.
    EXPECT_EQ(spans, (std::vector<std::string>{"1", "\"two\"", "[3]", "{ \"4\" : 4 }"}));
    EXPECT_TRUE(r.finish());
}

// The pull operations check the punctuation between the values they walk.
TEST(PullReader, RejectsMissingSeparators) {
    JsonReader arr("[1 2]");
    ASSERT_TRUE(arr.beginArray());
    ASSERT_TRUE(arr.nextElement());
    ASSERT_TRUE(arr.skipValue());
    // Skipping the 1 succeeds, since the value itself is fine. The missing comma is noticed only
    // when the next element is asked for, with the same text that validateJson gives for this
    // document.
    auto next = arr.nextElement();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), "invalid character '2' at offset 3 (expected ',' or ']')");

    JsonReader obj(R"({"a":1 "b":2})");
    std::string name;
    ASSERT_TRUE(obj.beginObject());
    ASSERT_TRUE(obj.nextMember(name));
    ASSERT_TRUE(obj.skipValue());
    // Here the reader meets the quote of "b" at offset 7, after the blank at 6, where it needs a
    // comma or a closing brace.
    auto member = obj.nextMember(name);
    ASSERT_FALSE(member);
    EXPECT_EQ(member.error().text(), "invalid character '\"' at offset 7 (expected ',' or '}')");
}

TEST(PullReader, PeekNamesTheKind) {
    // The blank before the first document shows that peek passes over leading whitespace. A minus
    // sign and a digit both announce a number, and true and false share one kind.
    const std::vector<std::pair<std::string, JsonKind>> cases{
        {" {}", JsonKind::object},    {"[]", JsonKind::array}, {"\"\"", JsonKind::string},
        {"-1", JsonKind::number},     {"7", JsonKind::number}, {"true", JsonKind::boolean},
        {"false", JsonKind::boolean}, {"null", JsonKind::null}};
    for (const auto& [doc, kind] : cases) {
        JsonReader r(doc);
        auto got = r.peek();
        ASSERT_TRUE(got) << doc;
        EXPECT_EQ(got.value(), kind) << doc;
    }
    // The offset in the error counts the two skipped blanks, so it is the position in the document
    // and not the distance from the first visible character.
    JsonReader bad("  x");
    auto got = bad.peek();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "invalid character 'x' at offset 2 (expected a value)");
}

// `json` is the literal as it stands in a document, quotes included, and `want` is the decoded
// bytes.
struct DecodeCase {
    std::string json;
    std::string want;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << testing_support::printable(c.json);
}

class StringDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(StringDecoding, GivesUtf8) {
    JsonReader r(GetParam().json);
    // The old content must be replaced, not added to. The case with an empty string would pass
    // unnoticed with leftovers if this started out empty.
    std::string out = "stale";
    Status s = r.readString(out);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(out, GetParam().want);
    // Succeeds only if readString has also consumed the closing quote, leaving nothing of the
    // document unread.
    EXPECT_TRUE(r.finish());
}

// An escaped pair of surrogates becomes one character: d83d and de00 give 0x10000 + 0x3d * 0x400 +
// 0x200 = U+1F600, four bytes in UTF-8. The s suffix keeps the zero bytes in the expected text.
// The last case puts an escape between two runs of 16 plain bytes, so copying has to resume
// correctly after it.
INSTANTIATE_TEST_SUITE_P(
    Escapes, StringDecoding,
    testing::Values(DecodeCase{R"("")", ""}, DecodeCase{R"("plain text")", "plain text"},
                    DecodeCase{R"("a\"b\\c\/d")", "a\"b\\c/d"},
                    DecodeCase{R"("\b\f\n\r\t")", "\b\f\n\r\t"},
                    DecodeCase{R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
                    DecodeCase{R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
                    DecodeCase{R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
                    DecodeCase{R"("\u0000")", "\0"s}, DecodeCase{R"("a\u0000b")", "a\0b"s},
                    DecodeCase{"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
                    DecodeCase{"\"0123456789abcdef\\n0123456789abcdef\"",
                               "0123456789abcdef\n0123456789abcdef"}));

INSTANTIATE_TEST_SUITE_P(
    LoneSurrogates, StringDecoding,
    testing::Values(DecodeCase{R"("\ud800")", "\xEF\xBF\xBD"},
                    DecodeCase{R"("\udc00")", "\xEF\xBF\xBD"},
                    DecodeCase{R"("\ud800x")", "\xEF\xBF\xBDx"},
                    DecodeCase{R"("\ud800\u0041")",
                               "\xEF\xBF\xBD"
                               "A"},
                    DecodeCase{R"("\ud800\n")", "\xEF\xBF\xBD\n"},
                    DecodeCase{R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    DecodeCase{R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"}));

TEST(DeepNesting, MillionLevelsOfArrays) {
    // One call per level would overrun an ordinary thread stack at this depth, so the test passes
    // only if nesting is tracked without deep recursion. Both validateJson and skipValue are put
    // through it.
    constexpr std::size_t kDepth = 1'000'000;
    const std::string doc = repeat("[", kDepth) + repeat("]", kDepth);
    EXPECT_TRUE(validateJson(doc));
    JsonReader r(doc);
    auto span = r.skipValue();
    ASSERT_TRUE(span);
    EXPECT_EQ(span.value().size(), doc.size());
}

TEST(DeepNesting, MillionLevelsOfObjects) {
    constexpr std::size_t kDepth = 1'000'000;
    EXPECT_TRUE(validateJson(repeat(R"({"a":)", kDepth) + "1" + repeat("}", kDepth)));
    // Arrays and objects alternate here, two million levels in all, so the reader must remember
    // for each level which bracket closes it. A mere depth counter could not tell them apart.
    EXPECT_TRUE(validateJson(repeat(R"([{"":)", kDepth) + "[]" + repeat("}]", kDepth)));
}

TEST(DeepNesting, ErrorsFarDown) {
    // The offsets follow from the depth: the opening brackets fill bytes 0 to 999999, so a '}'
    // right after them is byte 1000000, and one after an extra 1 is byte 1000001. With as many
    // closing brackets, the surplus one is byte 2000000.
    constexpr std::size_t kDepth = 1'000'000;
    EXPECT_EQ(errorText(validateJson(repeat("[", kDepth))), "unexpected end of input");
    EXPECT_EQ(errorText(validateJson(repeat("[", kDepth) + "}")),
              "invalid character '}' at offset 1000000 (expected a value)");
    EXPECT_EQ(errorText(validateJson(repeat("[", kDepth) + "1}")),
              "invalid character '}' at offset 1000001 (expected ',' or ']')");
    EXPECT_EQ(errorText(validateJson(repeat("[", kDepth) + repeat("]", kDepth + 1))),
              "invalid character ']' at offset 2000000 (expected end of input)");
}

TEST(LongValues, NumbersOfAnyLengthKeepTheirText) {
    const std::string digits(100'000, '7');
    // The list stretches each part of a number in turn: integer digits, fraction and exponent,
    // with and without a sign. None of these would survive a trip through a double, so the text
    // itself has to come back.
    const std::vector<std::string> numbers{digits, "-" + digits, "0." + digits,
                                           "-1." + digits + "e-" + digits, "1E+" + digits};
    for (const std::string& n : numbers) {
        const std::string doc = "[ " + n + " ]";
        JsonReader r(doc);
        ASSERT_TRUE(r.beginArray());
        ASSERT_TRUE(r.nextElement());
        auto text = r.readNumber();
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(text.value(), n);
        // This checks only that there is no error. The call is still needed, because it consumes
        // the closing bracket, without which finish would find input left over.
        ASSERT_TRUE(r.nextElement());
        EXPECT_TRUE(r.finish());
    }
}

TEST(LongValues, LongStringsDecodeInFull) {
    // A chunk is 11 bytes in the document and 10 once decoded. As 11 shares no factor with 8, the
    // special bytes fall on a different place within an 8-byte word from one chunk to the next.
    const std::string chunk = "abcdefg\xC3\xA9\\n";  // ASCII run, 2-byte UTF-8, an escape
    const std::string doc = "\"" + repeat(chunk, 100'000) + "\"";
    EXPECT_TRUE(validateJson(doc));
    JsonReader r(doc);
    std::string out;
    ASSERT_TRUE(r.readString(out));
    EXPECT_EQ(out, repeat("abcdefg\xC3\xA9\n", 100'000));
}

}  // namespace
}  // namespace ovra
