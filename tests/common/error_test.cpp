/*
 * Checks that wrapping puts each step's name before the text while the inner errors stay reachable
 * through cause(), and that a Result tests true only when it holds a value.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ovra {
namespace {

TEST(ErrorTest, WrapPrefixesTheStepAndKeepsTheCause) {
    Error e = Error::wrap("read config", Error::wrap("open a.json", Error("gone")));
    EXPECT_EQ(e.text(), "read config: open a.json: gone");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->text(), "open a.json: gone");
    ASSERT_NE(e.cause()->cause(), nullptr);
    EXPECT_EQ(e.cause()->cause()->text(), "gone");
    // The innermost error wraps nothing, so a walk along the causes ends at null.
    EXPECT_EQ(e.cause()->cause()->cause(), nullptr);
}

TEST(ErrorTest, FromErrnoNamesTheOperation) {
    EXPECT_EQ(Error::fromErrno("open x", ENOENT).text(), "open x: No such file or directory");
}

TEST(ResultTest, HoldsValueOrError) {
    Result<int> ok = 7;
    Result<int> bad = Error("nope");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.value(), 7);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "nope");
}

}  // namespace
}  // namespace ovra
