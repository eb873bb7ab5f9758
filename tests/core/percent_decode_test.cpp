// %XX escapes as URLs, asset paths and file URLs are read: the edges of an escape and of the text,
// form encoding's '+', and bytes that are no UTF-8.
#include "core/percent_decode.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(PercentDecode, Table) {
    struct Case {
        const char* text;
        bool plus_is_blank;
        const char* want;
    };
    const Case cases[] = {
        {"a%20b", false, "a b"},
        {"%e2%82%ac", false, "\xe2\x82\xac"},  // either case of hex digit
        {"%E2%82%AC", false, "\xe2\x82\xac"},
        {"%41", false, "A"},                   // an escape that ends the text
        {"100%", false, "100%"},               // a '%' without two digits stays
        {"%4", false, "%4"},
        {"%4g%zz", false, "%4g%zz"},
        {"%%41", false, "%A"},
        {"%ff", false, "\xef\xbf\xbd"},  // a byte that is no UTF-8 becomes U+FFFD
        {"a+b", false, "a+b"},
        {"a+b", true, "a b"},
        {"%2B+", true, "+ "},  // an escaped '+' stays a '+'
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.text << " plus_is_blank=" << c.plus_is_blank);
        EXPECT_EQ(percent_decode(c.text, c.plus_is_blank), c.want);
    }
}

}  // namespace
}  // namespace halvo
