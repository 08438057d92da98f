// The launcher's log as a whole: the local-time stamp on every line, and the exact lines of
// one plain run from start to orderly end.
#include <chrono>
#include <ctime>
#include <set>

#include "launcher_test.h"

namespace e2e {
namespace {

constexpr const char* kOneOfEach = R"({"servers": [{}], "clients": [{"config": {}}]})";

// Seconds since the epoch of a "YYYY/MM/DD HH:MM:SS" stamp read in a zone `offset` east of UTC.
std::time_t stampTime(const std::smatch& m, long offset) {
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    return ::timegm(&tm) - offset;
}

TEST_F(LauncherTest, EveryLineIsStampedWithTheLocalTime) {
    writeConfig(kOneOfEach);
    LaunchOptions opts;
    opts.env.push_back({"TZ", "OVR-05:30"});  // a zone 5 h 30 min east of UTC, no tzdata needed
    const std::time_t before = std::time(nullptr);
    auto& l = launch(opts);
    ASSERT_TRUE(l.waitStarted("client[0]")) << l.transcript();
    stopOrderly(l);
    const std::time_t after = std::time(nullptr);

    const std::regex stamped(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) \S[^\r]*)");
    const auto lines = l.lines();
    ASSERT_GE(lines.size(), 5u) << l.transcript();
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line.text, m, stamped)) << line.text;
        const std::time_t shown = stampTime(m, 5 * 3600 + 30 * 60);
        EXPECT_GE(shown, before - 2) << line.text;
        EXPECT_LE(shown, after + 2) << line.text;
    }
}

TEST_F(LauncherTest, ARunLogsEachStepInOrder) {
    writeConfig(kOneOfEach);
    auto& l = launch();
    const auto server = startedRecord(l, "server[0]");
    const auto client = startedRecord(l, "client[0]");
    ASSERT_TRUE(server && client);
    stopOrderly(l);

    std::vector<std::string> msgs;
    for (const auto& line : l.lines()) {
        msgs.push_back(line.message());
    }
    ASSERT_EQ(msgs.size(), 8u) << l.transcript();
    const std::string s = std::to_string(server->pid()), c = std::to_string(client->pid());
    EXPECT_TRUE(std::regex_match(msgs[0], std::regex("server\\[0\\] config -> " + kInstancePath)))
        << msgs[0];
    EXPECT_TRUE(std::regex_match(msgs[1], std::regex("client\\[0\\] config -> " + kInstancePath)))
        << msgs[1];
    EXPECT_NE(msgs[0].substr(msgs[0].find("tmp/")), msgs[1].substr(msgs[1].find("tmp/")));
    EXPECT_EQ(msgs[2], "started server[0] (pid " + s + ")");
    EXPECT_EQ(msgs[3], "started client[0] (pid " + c + ")");
    EXPECT_EQ(msgs[4], "shutting down...");
    // The stop workers run side by side: their lines come in either order.
    EXPECT_EQ((std::set<std::string>{msgs[5], msgs[6]}),
              (std::set<std::string>{"stopping server[0] (pid " + s + ")",
                                     "stopping client[0] (pid " + c + ")"}));
    EXPECT_EQ(msgs[7], "all processes stopped");
}

}  // namespace
}  // namespace e2e
