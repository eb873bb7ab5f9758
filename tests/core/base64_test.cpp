// The base64 digits both signed and encrypted files are read with: a success table, then the
// texts refused, with the leftover-bits rule that tells the two readers apart.
#include "core/base64.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(DecodeBase64Digits, DecodesEveryLengthThatHoldsWholeBytes) {
    struct Case {
        const char* text;
        std::string want;
    };
    const Case cases[] = {
        {"", ""},
        {"Zg", "f"},
        {"Zm8", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmE", "fooba"},
        {"+/8", std::string("\xfb\xff", 2)},
        {"AAA", std::string("\0\0", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (auto leftover : {Base64LeftoverBits::Zero, Base64LeftoverBits::Any}) {
            auto decoded = decode_base64_digits(c.text, leftover);
            ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
            EXPECT_EQ(decoded.value(), c.want);
        }
    }
}

TEST(DecodeBase64Digits, RefusesWhatIsNoBase64AndLeftoverBitsWhenTheyMustBeZero) {
    struct Case {
        const char* text;
        bool ok_with_any_leftover;
    };
    const Case cases[] = {
        {"Zh", true},      // "f" with a leftover bit set
        {"Zm9=", false},   // padding is the caller's to strip
        {"Zm9v\n", false},
        {"Zm9-", false},   // the URL alphabet is another alphabet
        {"Zm9vY", false},  // a single digit left over holds no byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto strict = decode_base64_digits(c.text, Base64LeftoverBits::Zero);
        ASSERT_FALSE(strict.ok());
        EXPECT_EQ(strict.error().to_string(), "invalid base64");
        EXPECT_EQ(decode_base64_digits(c.text, Base64LeftoverBits::Any).ok(), c.ok_with_any_leftover);
    }
}

}  // namespace
}  // namespace halvo
