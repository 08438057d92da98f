// Decoding configuration documents: which members map to which fields, null and absent
// members, the type rules with the error texts they give, duplicates, ports, and raw texts
// kept byte for byte.
#include "config/config.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace ovra {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ClientEntry itself and not move into the unnamed one below. Texts go through PrintToString,
// which quotes and escapes them, so an empty text, a NUL or a control byte stays visible in a
// failure message.
void PrintTo(const ClientEntry& ce, std::ostream* os) {
    *os << "{listen " << testing::PrintToString(ce.Listen.IP) << " " << ce.Listen.Port << " "
        << testing::PrintToString(ce.Listen.Proto) << ", connect "
        << testing::PrintToString(ce.Connect.IP) << " " << ce.Connect.Port << ", config "
        << testing::PrintToString(ce.Config) << "}";
}

// Called by GoogleTest when a comparison of two Configs fails. A Config with the server text 1 and
// one empty client prints as: servers { "1" }, clients [{listen "" 0 "", connect "" 0, config
// ""}].
void PrintTo(const Config& cfg, std::ostream* os) {
    *os << "servers " << testing::PrintToString(cfg.Servers) << ", clients [";
    // Entries are printed in order with nothing between them; the braces from the overload above
    // mark where one ends.
    for (const ClientEntry& ce : cfg.Clients) {
        PrintTo(ce, os);
    }
    *os << "]";
}

namespace {

using namespace std::string_literals;

// Joins n copies of s; n of zero gives an empty text. The nesting tests build their documents with
// it.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.append(s);
    }
    return out;
}

// For documents that must decode. A failure is recorded without ending the test, and the caller
// then gets an empty Config, so its own comparison still runs. A test that wants an empty Config
// fails all the same, through the expectation here.
Config decodeOk(std::string_view doc) {
    auto cfg = decodeConfig(doc);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a Config.
    EXPECT_TRUE(cfg) << cfg.error().text();
    return cfg ? cfg.value() : Config{};
}

// For documents that must fail. An unexpected success gives a fixed text that matches none of the
// wanted errors, so the caller's comparison reports it and no separate check is needed.
std::string decodeError(std::string_view doc) {
    auto cfg = decodeConfig(doc);
    return cfg ? "decoded without error" : cfg.error().text();
}

// The wanted result for a document with one client and no servers; a test that expects either to
// differ has to spell out its Config.
Config oneClient(ClientEntry ce) {
    return Config{{}, {std::move(ce)}};
}

// A document and the Config it must give. Another test file has a struct of the same name with
// different fields; the unnamed namespace keeps the two types, and the fixtures built on them,
// apart.
struct DecodeCase {
    const char* name;
    std::string doc;
    Config want;
};

// Shows a case by its name alone; otherwise GoogleTest would fall back to dumping the bytes of the
// struct. It can sit in the unnamed namespace because DecodeCase does too.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

// Takes the documents that decode; those that must fail go to DecodingFails.
class Decoding : public testing::TestWithParam<DecodeCase> {};

// Compares the whole Config, so a field that a case leaves out of its wanted value must come back
// empty or zero.
TEST_P(Decoding, GivesConfig) {
    EXPECT_EQ(decodeOk(GetParam().doc), GetParam().want);
}

// The result becomes part of the test's name, so names must be unique within an instantiation and
// hold only letters, digits and underscores.
std::string caseName(const testing::TestParamInfo<DecodeCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, Decoding,
    testing::Values(
        DecodeCase{"EmptyObject", "{}", {}}, DecodeCase{"Null", " \n null\t", {}},
        DecodeCase{"NullLists", R"({"servers": null, "clients": null})", {}},
        DecodeCase{"EmptyLists", R"({"servers": [], "clients": []})", {}},
        DecodeCase{
            "FullClient",
            R"({"clients": [{"listen": {"ip": "127.0.0.1", "port": 1080, "proto": "udp"},
                                    "connect": {"ip": "example.org", "port": 443},
                                    "config": {"k": [1, 2]}}]})",
            oneClient({{"127.0.0.1", 1080, "udp"}, {"example.org", 443}, R"({"k": [1, 2]})"})},
        DecodeCase{
            "TextsDecodeEscapes",
            R"({"clients": [{"listen": {"ip": "\u00e9\ud83d\ude00\ud800", "proto": "a\"b"},
                                    "connect": {"ip": "a\u0000b"}}]})",
            oneClient({{"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", 0, "a\"b"}, {"a\0b"s, 0}, ""})},
        DecodeCase{"ProtoKeptVerbatim",
                   R"({"clients": [{"listen": {"proto": "UDP"}}, {"listen": {"proto": "udp "}}]})",
                   Config{{}, {{{"", 0, "UDP"}, {}, ""}, {{"", 0, "udp "}, {}, ""}}}}),
    caseName);

// A null record, text or port gives the same result as an absent one, but raw texts tell them
// apart: a null config is the four characters null, while an absent one is empty. In the same way
// the server null keeps four characters and the server "null" keeps six, quotes included.
INSTANTIATE_TEST_SUITE_P(
    NullsAndAbsence, Decoding,
    testing::Values(DecodeCase{"NullClientIsEmptyEntry", R"({"clients": [null, {}]})",
                               Config{{}, {ClientEntry{}, ClientEntry{}}}},
                    DecodeCase{"NullRecordsAreEmpty",
                               R"({"clients": [{"listen": null, "connect": null, "config": {}}]})",
                               oneClient({{}, {}, "{}"})},
                    DecodeCase{"NullFieldsAreEmpty",
                               R"({"clients": [{"listen": {"ip": null, "port": null, "proto": null},
                                    "connect": {"ip": null, "port": null}, "config": 1}]})",
                               oneClient({{}, {}, "1"})},
                    DecodeCase{"NullConfigIsTheTextNull", R"({"clients": [{"config": null}]})",
                               oneClient({{}, {}, "null"})},
                    DecodeCase{"AbsentConfigIsEmpty", R"({"clients": [{"listen": {"port": 1}}]})",
                               oneClient({{"", 1, ""}, {}, ""})},
                    DecodeCase{"NullServerIsTheTextNull", R"({"servers": [null, "null"]})",
                               Config{{"null", "\"null\""}, {}}}),
    caseName);

// A raw text runs from the first byte of its value to the last: space around the value is dropped
// and space inside it stays, so " [ 1 ,2 ]," gives "[ 1 ,2 ]". The long integer and 1E+400 would
// not survive a trip through a double, so these cases fail if numbers are ever parsed and written
// out again.
INSTANTIATE_TEST_SUITE_P(
    RawTexts, Decoding,
    testing::Values(
        DecodeCase{
            "AnyValueByteForByte",
            R"({"servers": [ {"a" : 1} , "str", 1e5, [ 1 ,2 ], true, -0.0, {} ]})",
            Config{{R"({"a" : 1})", R"("str")", "1e5", "[ 1 ,2 ]", "true", "-0.0", "{}"}, {}}},
        DecodeCase{"MultiLineObjectKeepsLayout",
                   "{\"servers\":[\n  {\n    \"log\": \"info\",\n\t\"n\": [1,\n 2]\n  }\r\n]}",
                   Config{{"{\n    \"log\": \"info\",\n\t\"n\": [1,\n 2]\n  }"}, {}}},
        DecodeCase{"EscapesStayEscaped", R"({"servers": ["a\u00e9\n\/", {"\u0041": "\ud800"}]})",
                   Config{{R"("a\u00e9\n\/")", R"({"\u0041": "\ud800"})"}, {}}},
        DecodeCase{"ClientConfigAcrossLines",
                   "{\"clients\": [{\"config\":\n\t{ \"b\" :\n [ ]\n }\n}]}",
                   oneClient({{}, {}, "{ \"b\" :\n [ ]\n }"})},
        DecodeCase{"NumbersKeepTheirSpelling",
                   R"({"servers": [123456789012345678901234567890, 1E+400, -0.000e-0]})",
                   Config{{"123456789012345678901234567890", "1E+400", "-0.000e-0"}, {}}}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    MemberNames, Decoding,
    testing::Values(
        DecodeCase{
            "AsciiCaseIgnored",
            R"({"SERVERS": [1], "Clients": [{"Listen": {"IP": "a", "Port": 1, "PROTO": "udp"},
                       "CONNECT": {"Ip": "b", "pORT": 2}, "Config": 3}]})",
            Config{{"1"}, {{{"a", 1, "udp"}, {"b", 2}, "3"}}}},
        DecodeCase{"NamesMatchAfterEscapes", R"({"\u0073ervers": [1], "cl\u0069ents": [null]})",
                   Config{{"1"}, {ClientEntry{}}}},
        // Were any of these matched, its value would be a type error.
        DecodeCase{
            "NearMissesIgnored",
            "{\"\xC5\xBF"
            "ervers\": 5, \"servers \": 5, \"server\": 5, \"servers\\u0000\": 5,"
            " \"\": 5, \"clients\": [{\"\xE2\x84\xAA\": 5, \"listen\": {\"ports\": \"x\"}}]}",
            Config{{}, {ClientEntry{}}}},
        DecodeCase{"UnknownMembersSkippedWhateverTheyHold",
                   R"({"comment": "// a note", "x": {"servers": 5, "d": [[[{"a": null}]], -1.5]},
                       "servers": [], "y": [true, false, null, "s", {}],
                       "clients": [{"extra": [1, {"listen": 7}], "listen": {"z": {}, "port": 5}}]})",
                   oneClient({{"", 5, ""}, {}, ""})}),
    caseName);

// Each duplicate is decoded in turn and the last replaces the field entirely.
INSTANTIATE_TEST_SUITE_P(
    Duplicates, Decoding,
    testing::Values(
        DecodeCase{"LastPortWins",
                   R"({"clients": [{"listen": {"port": 1, "Port": 2, "PORT": 3}}]})",
                   oneClient({{"", 3, ""}, {}, ""})},
        DecodeCase{"ExactSpellingDoesNotBeatLaterFolded",
                   R"({"clients": [{"connect": {"ip": "a", "IP": "b"}}]})",
                   oneClient({{}, {"b", 0}, ""})},
        DecodeCase{"LastListReplaces", R"({"servers": [1], "Servers": [2, 3]})",
                   Config{{"2", "3"}, {}}},
        DecodeCase{
            "LaterNullEmpties",
            R"({"servers": [1], "servers": null, "clients": [{"config": 1, "config": null}]})",
            oneClient({{}, {}, "null"})},
        DecodeCase{
            "RecordsAreNotMerged",
            R"({"clients": [{"listen": {"ip": "a", "port": 1}, "listen": {"proto": "udp"}}]})",
            oneClient({{"", 0, "udp"}, {}, ""})},
        DecodeCase{"TextNullAfterValue", R"({"clients": [{"listen": {"ip": "a", "ip": null}}]})",
                   oneClient({})}),
    caseName);

// A document and the complete error text it must give; the match is exact, so any rewording of a
// message has to be repeated here.
struct ErrorCase {
    const char* name;
    std::string doc;
    std::string want;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

// The counterpart of Decoding, for both type errors and syntax errors.
class DecodingFails : public testing::TestWithParam<ErrorCase> {};

TEST_P(DecodingFails, WithText) {
    EXPECT_EQ(decodeError(GetParam().doc), GetParam().want);
}

// Same job as caseName, which cannot be reused because the parameter type differs.
std::string errorCaseName(const testing::TestParamInfo<ErrorCase>& info) {
    return info.param.name;
}

// The path in a message uses the lower-case member name whatever the document wrote: "Connect" is
// reported as clients[0].connect. Indexes start at zero and count null entries, so the array in
// [null, null, []] is clients[2]. A duplicate of the wrong type fails even when a later valid one
// would have replaced it.
INSTANTIATE_TEST_SUITE_P(
    Types, DecodingFails,
    testing::Values(ErrorCase{"DocumentArray", "[]",
                              "expected an object or null at the top level, found an array"},
                    ErrorCase{"DocumentString", R"("{}")",
                              "expected an object or null at the top level, found a string"},
                    ErrorCase{"DocumentBoolean", "false",
                              "expected an object or null at the top level, found a boolean"},
                    ErrorCase{"ServersObject", R"({"servers": {}})",
                              "servers: expected an array, found an object"},
                    ErrorCase{"ServersString", R"({"Servers": "a"})",
                              "servers: expected an array, found a string"},
                    ErrorCase{"ClientsObject", R"({"clients": {}})",
                              "clients: expected an array, found an object"},
                    ErrorCase{"ClientNumber", R"({"clients": [{}, 1]})",
                              "clients[1]: expected an object, found a number"},
                    ErrorCase{"ClientArray", R"({"clients": [null, null, []]})",
                              "clients[2]: expected an object, found an array"},
                    ErrorCase{"ListenArray", R"({"clients": [{"listen": []}]})",
                              "clients[0].listen: expected an object, found an array"},
                    ErrorCase{"ConnectString", R"({"clients": [{"Connect": "x"}]})",
                              "clients[0].connect: expected an object, found a string"},
                    ErrorCase{"ListenIpNumber", R"({"clients": [{"listen": {"ip": 1}}]})",
                              "clients[0].listen.ip: expected a string, found a number"},
                    ErrorCase{"ProtoBoolean", R"({"clients": [{"listen": {"proto": true}}]})",
                              "clients[0].listen.proto: expected a string, found a boolean"},
                    ErrorCase{"ConnectIpObject", R"({"clients": [{"connect": {"IP": {}}}]})",
                              "clients[0].connect.ip: expected a string, found an object"},
                    ErrorCase{"EarlierDuplicateStillChecked", R"({"servers": 1, "servers": []})",
                              "servers: expected an array, found a number"},
                    ErrorCase{"EarlierFoldedDuplicateStillChecked",
                              R"({"clients": [{"connect": {"Port": "x", "port": 1}}]})",
                              "clients[0].connect.port: expected a number, found a string"}),
    errorCaseName);

// The whole document is checked before anything is decoded, ignored members included.
INSTANTIATE_TEST_SUITE_P(
    Syntax, DecodingFails,
    testing::Values(ErrorCase{"Empty", "", "unexpected end of input"},
                    ErrorCase{"Truncated", R"({"servers": [{})", "unexpected end of input"},
                    ErrorCase{"SyntaxBeatsEarlierTypeError", R"({"servers":{}, "x": [1,]})",
                              "invalid character ']' at offset 23 (expected a value)"},
                    ErrorCase{"BadUtf8InIgnoredMember", "{\"x\": \"\xC0\xAF\"}",
                              "invalid UTF-8 byte 0xc0 in string at offset 7"},
                    ErrorCase{"BadUtf8InRawText", "{\"servers\": [\"\xED\xA0\x80\"]}",
                              "invalid UTF-8 byte 0xa0 in string at offset 15"},
                    ErrorCase{"TrailingValue", "{} {}",
                              "invalid character '{' at offset 3 (expected end of input)"},
                    ErrorCase{"ByteOrderMark", "\xEF\xBB\xBF{}",
                              "byte order mark at offset 0: a document must start with its value"}),
    errorCaseName);

// One value for the port of a listen record, with either the integer or the error it must give.
struct PortCase {
    // Pasted into the document as it stands, so it may be any JSON value, such as null or a string
    // with its quotes.
    std::string number;
    // Not looked at when an error is given.
    std::int64_t want;
    std::string error;  // empty when the number is a valid port
};

void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.number;
}

class Ports : public testing::TestWithParam<PortCase> {};

// Each case puts its text into the same one-client document, so the error texts in the table leave
// out the path that they share.
TEST_P(Ports, DecodeAsSigned64BitIntegers) {
    const PortCase& c = GetParam();
    const std::string doc = R"({"clients": [{"listen": {"port": )" + c.number + "}}]}";
    if (c.error.empty()) {
        EXPECT_EQ(decodeOk(doc), oneClient({{"", c.want, ""}, {}, ""}));
    } else {
        EXPECT_EQ(decodeError(doc), "clients[0].listen.port: " + c.error);
    }
}

// The two limits of the signed 64-bit range decode, and one step beyond either fails. A fraction
// or exponent is refused even when the value is whole, as in 80.0 or 8e1. Long numbers are cut to
// 40 characters in the message: a 1 with 100 zeros shows as the 1, 39 zeros and three dots. No
// name function is passed, so GoogleTest numbers the cases; texts such as -1 would not be valid
// names.
INSTANTIATE_TEST_SUITE_P(
    Values, Ports,
    testing::Values(PortCase{"80", 80, ""}, PortCase{"0", 0, ""}, PortCase{"-1", -1, ""},
                    PortCase{"-0", 0, ""}, PortCase{"null", 0, ""},
                    PortCase{"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
                    PortCase{"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
                    PortCase{"9223372036854775808", 0,
                             "number 9223372036854775808 is out of the signed 64-bit range"},
                    PortCase{"-9223372036854775809", 0,
                             "number -9223372036854775809 is out of the signed 64-bit range"},
                    PortCase{"1" + std::string(100, '0'), 0,
                             "number 1" + std::string(39, '0') +
                                 "... is out of the signed 64-bit range"},
                    PortCase{"80.0", 0, "number 80.0 is not an integer"},
                    PortCase{"8e1", 0, "number 8e1 is not an integer"},
                    PortCase{"8E+1", 0, "number 8E+1 is not an integer"},
                    PortCase{"-0.0", 0, "number -0.0 is not an integer"},
                    PortCase{"0e0", 0, "number 0e0 is not an integer"},
                    PortCase{"\"80\"", 0, "expected a number, found a string"},
                    PortCase{"true", 0, "expected a number, found a boolean"},
                    PortCase{"[80]", 0, "expected a number, found an array"}));

// The Ports cases all use the first client's listen record; these check that the path follows the
// index past empty and null entries, and that it names connect too.
TEST(PortErrors, NameTheirClientAndRecord) {
    EXPECT_EQ(decodeError(R"({"clients": [{}, {"listen": {"port": 80.0}}]})"),
              "clients[1].listen.port: number 80.0 is not an integer");
    EXPECT_EQ(decodeError(R"({"clients": [null, null, {"connect": {"port": 1.5}}]})"),
              "clients[2].connect.port: number 1.5 is not an integer");
}

// Depth that no configuration needs costs nothing but a byte of stack per level.
class DeepDocuments : public testing::TestWithParam<std::size_t> {};

// Puts the same deep value in each place where it is skipped or kept as text, then where it must
// fail.
TEST_P(DeepDocuments, InsideIgnoredMembersAndRawTexts) {
    const std::size_t depth = GetParam();
    // A depth of 2 gives [[{"a":{"a":1}}]], so the value nests twice as deep as the parameter
    // says, through arrays and then objects.
    const std::string deep = repeat("[", depth) + repeat("{\"a\":", depth) + "1" +
                             repeat("}", depth) + repeat("]", depth);
    // The extra parentheses around the Config are needed: the preprocessor does not treat braces
    // as grouping, so the comma inside would split the macro's arguments.
    EXPECT_EQ(decodeOk(R"({"ignored": )" + deep + R"(, "servers": [1]})"), (Config{{"1"}, {}}));
    EXPECT_EQ(decodeOk(R"({"servers": [)" + deep + "]}"), (Config{{deep}, {}}));
    // The port after the deep value shows that reading resumes at the right byte once the nesting
    // closes.
    EXPECT_EQ(decodeOk(R"({"clients": [{"config": )" + deep + R"(, "listen": {"port": 7}}]})"),
              oneClient({{"", 7, ""}, {}, deep}));
    // The text is valid JSON, so it passes the syntax check and fails on its top-level type.
    EXPECT_EQ(decodeError(deep), "expected an object or null at the top level, found an array");
    // The deep value is closed here, but the array and object around it are not.
    EXPECT_EQ(decodeError(R"({"servers": [)" + deep), "unexpected end of input");
}

// The larger depth makes 2,000,000 nested levels in about 8 MB of text, where a reader using one
// call frame per level would overflow an ordinary stack.
INSTANTIATE_TEST_SUITE_P(Levels, DeepDocuments, testing::Values(10'000, 1'000'000));

}  // namespace
}  // namespace ovra
