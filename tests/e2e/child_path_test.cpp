// Which way the launcher holds its children, seen from outside while they run: on the pidfd path
// one pidfd per running instance, on the pid path none, whether the pidfd calls are missing,
// refused or killing.
#include "launcher_test.h"

namespace e2e {
namespace {

class HeldChildren : public OnPath {};

TEST_P(HeldChildren, APidfdEachOnThePidfdPathNoneOnThePidPath) {
    writeConfig(R"({"servers": [{}, {}], "clients": [{"config": {}}]})");
    auto& l = launch();
    for (const std::string name : {"server[0]", "server[1]", "client[0]"}) {
        ASSERT_TRUE(startedRecord(l, name));
    }
    EXPECT_EQ(pidfdsHeldBy(l.pid()), pidfdsWith(3)) << l.transcript();
    stopOrderly(l);
}

INSTANTIATE_TEST_SUITE_P(E2e, HeldChildren,
                         ::testing::Values(kPidfdPath, kPidPath, kPidPathEperm, kPidPathKill),
                         PathName());

}  // namespace
}  // namespace e2e
