#include "core/unicode_classes.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(UnicodeClasses, AlphanumericIsLettersAndNumbersOfEveryScript) {
    struct Case {
        char32_t c;
        bool alphanumeric;
    };
    const Case cases[] = {
        {U'a', true},       {U'Z', true},      {U'7', true},
        {U'é', true},       {U'Ж', true},      {U'中', true},     // letters outside ASCII
        {U'\u0663', true},  {U'\u216B', true}, {U'\u00BD', true}, // Arabic-Indic three, Ⅻ, ½
        {U'\u00B2', true},  {U'\u0345', true},                    // ², a mark with the Alphabetic property
        {U'\u0301', false},                                       // a combining accent is no letter of its own
        {U' ', false},      {U'\u00A0', false}, {U'_', false},    {U'-', false},
        {U'.', false},      {U'\U0001F600', false}, {U'\0', false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.c));
        EXPECT_EQ(is_unicode_alphanumeric(c.c), c.alphanumeric);
    }
}

}  // namespace
}  // namespace halvo
