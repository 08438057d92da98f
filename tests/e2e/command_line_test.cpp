// The command lines the companions receive, element by element as their argv shows them: the
// server's three elements, and a client's eleven, or twelve with "-u".
#include "launcher_test.h"

namespace e2e {
namespace {

// Runs the launcher on small configurations and compares the argv seen inside each started
// companion with an exact expected list. A case's entry is spliced into a "clients" array, the
// launcher is started, the launcher's run yields the instance path, and the child's record yields
// the argv. The path holds a GUID made during the run, so expectations carry "@" until it is
// known. The tests after the table cover the server's shorter command line and how the launcher
// treats its own arguments.
struct ClientArgsCase {
    const char* name;
    std::string entry;  // one element of "clients"
    /// The arguments after argument zero; "@" stands for the instance file's path.
    std::vector<std::string> args;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is printed by its name and
// not as a dump of bytes.
void PrintTo(const ClientArgsCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientCommandLine : public LauncherTest,
                          public ::testing::WithParamInterface<ClientArgsCase> {};

TEST_P(ClientCommandLine, IsBuiltFromListenAndConnect) {
    // The entry goes in as raw text, so a case can pass something that is not an object, such as
    // null.
    writeConfig(R"({"clients": [)" + GetParam().entry + "]}");
    auto& l = launch();
    const std::string path = instancePath(l, "client[0]");
    const auto r = startedRecord(l, "client[0]");
    ASSERT_TRUE(r);
    std::vector<std::string> expected{kClientProgram};
    for (const auto& a : GetParam().args) {
        // An expected "-c", "@" becomes "-c" and the path of this run; other arguments, empty ones
        // included, are compared as written.
        expected.push_back(a == "@" ? path : a);
    }
    // Whole vectors are compared, so a swapped pair, a dropped empty string or two arguments
    // merged into one all fail.
    EXPECT_EQ(r->argv(), expected);
    EXPECT_TRUE(std::regex_match(path, std::regex(kInstancePath))) << path;
    stopOrderly(l);
}

// Missing texts become empty arguments and missing ports become 0; the flags themselves stay. With
// the program name in front this makes eleven elements.
const std::vector<std::string> kNoEndpoints{"-s", "", "-p", "0", "-l", "0", "-i", "", "-c", "@"};

INSTANTIATE_TEST_SUITE_P(
    E2e, ClientCommandLine,
    ::testing::Values(
        ClientArgsCase{"tcp",
                       R"({"listen": {"ip": "127.0.0.1", "port": 9000, "proto": "tcp"},
                           "connect": {"ip": "10.0.0.1", "port": 80}, "config": {}})",
                       {"-s", "10.0.0.1", "-p", "80", "-l", "9000", "-i", "127.0.0.1", "-c", "@"}},
        ClientArgsCase{
            "udp",
            R"({"listen": {"ip": "::1", "port": 53, "proto": "udp"},
                           "connect": {"ip": "192.168.1.2", "port": 5353}})",
            {"-s", "192.168.1.2", "-p", "5353", "-l", "53", "-i", "::1", "-u", "-c", "@"}},
        ClientArgsCase{"udp_in_capitals_is_tcp",
                       R"({"listen": {"ip": "a", "port": 1, "proto": "UDP"},
                           "connect": {"ip": "b", "port": 2}})",
                       {"-s", "b", "-p", "2", "-l", "1", "-i", "a", "-c", "@"}},
        ClientArgsCase{"udp_with_trailing_space_is_tcp",
                       R"({"listen": {"ip": "a", "port": 1, "proto": "udp "},
                           "connect": {"ip": "b", "port": 2}})",
                       {"-s", "b", "-p", "2", "-l", "1", "-i", "a", "-c", "@"}},
        ClientArgsCase{"no_proto_is_tcp",
                       R"({"listen": {"ip": "a", "port": 1}})",
                       {"-s", "", "-p", "0", "-l", "1", "-i", "a", "-c", "@"}},
        ClientArgsCase{"no_listen_or_connect", R"({"config": {}})", kNoEndpoints},
        ClientArgsCase{"null_listen_and_connect", R"({"listen": null, "connect": null})",
                       kNoEndpoints},
        ClientArgsCase{"null_entry", "null", kNoEndpoints},
        ClientArgsCase{"empty_texts_and_zero_ports",
                       R"({"listen": {"ip": "", "port": 0, "proto": ""},
                           "connect": {"ip": "", "port": 0}})",
                       kNoEndpoints},
        ClientArgsCase{"negative_ports",
                       R"({"listen": {"port": -65536}, "connect": {"port": -1}})",
                       {"-s", "", "-p", "-1", "-l", "-65536", "-i", "", "-c", "@"}},
        ClientArgsCase{"ports_at_the_64_bit_limits",
                       R"({"listen": {"port": -9223372036854775808},
                           "connect": {"port": 9223372036854775807}})",
                       {"-s", "", "-p", "9223372036854775807", "-l", "-9223372036854775808", "-i",
                        "", "-c", "@"}},
        ClientArgsCase{"member_names_in_any_case",
                       R"({"Listen": {"IP": "1.2.3.4", "Port": 5, "PROTO": "udp"},
                           "CONNECT": {"Ip": "5.6.7.8", "pORT": 6}})",
                       {"-s", "5.6.7.8", "-p", "6", "-l", "5", "-i", "1.2.3.4", "-u", "-c", "@"}},
        ClientArgsCase{"unknown_members_ignored",
                       R"({"comment": "x", "listen": {"ip": "a", "port": 1, "extra": [1, {}]},
                           "connect": {"ip": "b", "port": 2, "note": null}, "more": true})",
                       {"-s", "b", "-p", "2", "-l", "1", "-i", "a", "-c", "@"}},
        ClientArgsCase{"addresses_passed_unchanged",
                       R"({"listen": {"ip": " a b\t\u00e9 "}, "connect": {"ip": "-c"}})",
                       {"-s", "-c", "-p", "0", "-l", "0", "-i", " a b\t\xc3\xa9 ", "-c", "@"}}),
    CaseName());

// Two different entries show that each server gets its own file and that nothing of the entry's
// content reaches the command line.
TEST_F(LauncherTest, ServerIsGivenOnlyItsInstanceFile) {
    writeConfig(R"({"servers": [{"a": 1}, {"b": 2}]})");
    auto& l = launch();
    for (const std::string name : {"server[0]", "server[1]"}) {
        const std::string path = instancePath(l, name);
        const auto r = startedRecord(l, name);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->argv(), (std::vector<std::string>{kServerProgram, "-c", path})) << name;
    }
    stopOrderly(l);
}

// The extra arguments are a file that does not exist, something shaped like an option, and an
// empty string. The server starting shows that none of them stopped the launch.
TEST_F(LauncherTest, ArgumentsAfterTheFirstAreIgnored) {
    writeConfig(R"({"servers": [{}]})");
    LaunchOptions opts;
    opts.args = {"config.json", "missing.json", "--help", ""};
    auto& l = launch(opts);
    ASSERT_TRUE(startedRecord(l, "server[0]"));
    stopOrderly(l);
}

// The previous test with the order turned round: a usable config in second place does not rescue a
// missing first one.
TEST_F(LauncherTest, OnlyTheFirstArgumentIsReadAsConfig) {
    writeConfig(R"({"servers": [{}]})");
    LaunchOptions opts;
    opts.args = {"missing.json", "config.json"};
    auto& l = launch(opts);
    EXPECT_EQ(l.waitExit(), "exit status 1");
    // Exactly one line means the launcher failed before it reported any instance file or start.
    // The assertion also guards the index below.
    ASSERT_EQ(l.lines().size(), 1u) << l.transcript();
    EXPECT_TRUE(std::regex_match(l.lines()[0].message(),
                                 std::regex("error: read config: .*missing\\.json.*")))
        << l.transcript();
}

}  // namespace
}  // namespace e2e
