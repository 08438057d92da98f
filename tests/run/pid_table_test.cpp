// The table of the records' children by pid: every sequence of inserts and erases must leave it
// answering as a map would, with pids that crowd one part of the table and wrap around its end.
#include "run/pid_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace ovra::loop {
namespace {

struct Case {
    const char* name;
    std::size_t records;
    pid_t firstPid;
    pid_t spread;  // pids are drawn from [firstPid, firstPid + spread)
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class PidTableTest : public testing::TestWithParam<Case> {};

// Random inserts and erases, the table never holding more than a child per record, checked
// against a map after each step, for every pid that was ever drawn.
TEST_P(PidTableTest, AnswersAsAMapDoes) {
    const Case& c = GetParam();
    PidTable table(c.records);
    std::map<pid_t, std::size_t> model;
    std::set<pid_t> drawn;
    std::mt19937 rng(42);
    std::uniform_int_distribution<pid_t> pick(c.firstPid, c.firstPid + c.spread - 1);
    for (int step = 0; step < 20000; ++step) {
        const pid_t pid = pick(rng);
        drawn.insert(pid);
        if (model.count(pid) != 0 || model.size() == c.records) {
            table.erase(model.count(pid) != 0 ? pid : model.begin()->first);
            model.erase(model.count(pid) != 0 ? pid : model.begin()->first);
        } else {
            const std::size_t index = static_cast<std::size_t>(step) % c.records;
            ASSERT_TRUE(table.insert(pid, index));
            model[pid] = index;
        }
        if (step % 97 == 0) {
            for (const pid_t p : drawn) {
                const auto it = model.find(p);
                const std::optional<std::size_t> found = table.find(p);
                ASSERT_EQ(found.has_value(), it != model.end()) << "pid " << p << " step " << step;
                if (found) {
                    ASSERT_EQ(*found, it->second) << "pid " << p;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, PidTableTest,
                         testing::Values(Case{"OneRecord", 1, 100, 8},
                                         Case{"FullAndConsecutive", 64, 1000, 64},
                                         Case{"Sparse", 100, 2, 4000000},
                                         Case{"ManyCollisions", 500, 30000, 600}),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(PidTableTest, ErasingAnAbsentPidChangesNothing) {
    PidTable table(4);
    ASSERT_TRUE(table.insert(10, 1));
    table.erase(11);
    table.erase(10);
    table.erase(10);
    EXPECT_FALSE(table.find(10));
    ASSERT_TRUE(table.insert(12, 3));
    EXPECT_EQ(table.find(12), std::optional<std::size_t>(3));
}

}  // namespace
}  // namespace ovra::loop
