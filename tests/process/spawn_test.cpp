// A start that does not wait for its exec: its outcome comes back through its descriptors, a
// slot is lent only until the child has left the launcher's table, and a start in flight can be
// killed without waiting for it.
#include "process/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "process/process_handle.h"
#include "process/spawn_support.h"
#include "support/temp_dir.h"

namespace ovra {
namespace {

using testing_support::outcomeOf;

struct Fixture {
    SpawnSlots slots = SpawnSlots::reserve(4).value();
    testing_support::TempDir tmp;

    /// The outcome of one start of `cmdLine`, or the failure of its beginning.
    Result<SpawnedChild> run(const std::vector<std::string>& cmdLine,
                             const std::atomic<bool>* cancelled = nullptr) {
        Result<std::unique_ptr<Spawn>> s = Spawn::begin(cmdLine, slots, cancelled);
        if (!s) {
            return std::move(s).takeError();
        }
        std::optional<Result<SpawnedChild>> out = outcomeOf(*s.value());
        EXPECT_TRUE(out) << "no outcome within 10 s";
        return out ? std::move(*out) : Result<SpawnedChild>(Error("none"));
    }
};

TEST(SpawnTest, OutcomesOfAStart) {
    Fixture f;
    const std::string missing = f.tmp.path() + "/ovra-server";
    const std::string plain = f.tmp.path() + "/plain";
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    ::chmod(plain.c_str(), 0644);
    const std::atomic<bool> cancelled{true};
    struct Case {
        std::vector<std::string> cmdLine;
        const std::atomic<bool>* cancelled;
        std::string failure;  // empty: started
    };
    const Case cases[] = {
        {{"/bin/sh", "-c", "exit 3"}, nullptr, ""},
        {{missing, "-c", "x"}, nullptr, "spawn " + missing + ": No such file or directory"},
        {{plain}, nullptr, "spawn " + plain + ": Permission denied"},
        {{"sh", "-c", "exit 0"}, nullptr, "spawn sh: No such file or directory"},
        {{"/bin/sh", "-c", "exit 0"}, &cancelled, "context canceled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmdLine[0]);
        Result<SpawnedChild> child = f.run(c.cmdLine, c.cancelled);
        if (c.failure.empty()) {
            ASSERT_TRUE(child) << child.error().text();
            ProcessHandle h(std::move(child).value());
            Status end = h.wait();
            ASSERT_FALSE(end);
            EXPECT_EQ(end.error().text(), "exit status 3");
        } else {
            ASSERT_FALSE(child);
            EXPECT_EQ(child.error().text(), c.failure);
        }
    }
}

// Every slot is lent only until its child has left the launcher's table: a slot that never
// came back would hold every later start in the queue for good.
TEST(SpawnTest, SlotsComeBackWithEveryOutcome) {
    Fixture f;
    const std::vector<std::string> ok{"/bin/true"};
    const std::vector<std::string> bad{f.tmp.path() + "/missing"};
    for (int round = 0; round < 20; ++round) {
        std::vector<std::unique_ptr<Spawn>> inFlight;
        for (int i = 0; i < 4; ++i) {
            const bool fails = (round + i) % 2 == 0;
            Result<std::unique_ptr<Spawn>> s = Spawn::begin(fails ? bad : ok, f.slots);
            ASSERT_TRUE(s) << s.error().text();
            inFlight.push_back(std::move(s).value());
        }
        for (auto& s : inFlight) {
            std::optional<Result<SpawnedChild>> out = outcomeOf(*s);
            ASSERT_TRUE(out);
            if (*out) {
                EXPECT_TRUE(ProcessHandle(std::move(*out).value()).wait());
            }
        }
        EXPECT_TRUE(f.slots.available()) << "round " << round;
    }
}

// A start in flight that is killed comes back as started, with a child that was killed: the
// cancellation of a run never waits for a stalled exec.
TEST(SpawnTest, AKilledStartComesBackWithItsKilledChild) {
    Fixture f;
    static const std::vector<std::string> line{"/bin/sleep", "100"};
    Result<std::unique_ptr<Spawn>> s = Spawn::begin(line, f.slots);
    ASSERT_TRUE(s) << s.error().text();
    s.value()->kill();
    std::optional<Result<SpawnedChild>> out = outcomeOf(*s.value());
    ASSERT_TRUE(out && *out);
    EXPECT_GT(out->value().pid, 0);
    Status end = ProcessHandle(std::move(*out).value()).wait();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "signal: killed");
}

// Starts in flight share nothing: each comes back with its own child, whatever the order in
// which they are taken.
TEST(SpawnTest, StartsInFlightComeBackEachWithItsOwnChild) {
    Fixture f;
    testing_support::TempDir tmp;
    std::vector<std::vector<std::string>> lines;
    for (int i = 0; i < 4; ++i) {
        lines.push_back({"/bin/sh", "-c", "exit " + std::to_string(10 + i)});
    }
    std::vector<std::unique_ptr<Spawn>> inFlight;
    for (const auto& line : lines) {
        Result<std::unique_ptr<Spawn>> s = Spawn::begin(line, f.slots);
        ASSERT_TRUE(s) << s.error().text();
        inFlight.push_back(std::move(s).value());
    }
    for (int i = 3; i >= 0; --i) {
        std::optional<Result<SpawnedChild>> out = outcomeOf(*inFlight[i]);
        ASSERT_TRUE(out && *out);
        Status end = ProcessHandle(std::move(*out).value()).wait();
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().text(), "exit status " + std::to_string(10 + i));
    }
}

}  // namespace
}  // namespace ovra
