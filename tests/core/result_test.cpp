/*
 * Checks how a failure travels through functions that return Result. A helper fails, its caller
 * adds context and hands the error up through TRY, and the tests read back the outermost message
 * as well as the whole chain.
 */
#include "core/result.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return Error(std::string("not a digit: ") + c);
    return c - '0';
}

Result<int> sum_digits(std::string_view s) {
    int total = 0;
    // For "1x" the first digit adds 1, then 'x' makes TRY return the wrapped error from here, so
    // the partial total never gets out.
    for (char c : s) total += TRY(parse_digit(c).context("reading digits"));
    return total;
}

Result<void> check_positive(int v) {
    if (v <= 0) return Error("not positive");
    return {};
}

Result<int> checked(int v) {
    TRY(check_positive(v).context("checking value"));
    return v;
}

TEST(Result, TryPropagatesWithContextChain) {
    EXPECT_EQ(sum_digits("123").value(), 6);
    auto r = sum_digits("1x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "reading digits");
    EXPECT_EQ(r.error().to_string(), "reading digits: not a digit: x");
    auto outer = std::move(r).context("loading note 42");
    EXPECT_EQ(outer.error().message(), "loading note 42");
    EXPECT_EQ(outer.error().to_string(), "loading note 42: reading digits: not a digit: x");
}

TEST(Result, VoidResults) {
    EXPECT_TRUE(checked(3).ok());
    auto r = checked(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "checking value: not positive");
    EXPECT_TRUE(Result<void>().context("unused").ok());
}

}  // namespace
}  // namespace halvo
