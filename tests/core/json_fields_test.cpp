/*
 * Checks how text is read out of parsed JSON nodes: read_json_text demands a string, while
 * read_optional_json_text also takes null as nothing. The first test sends each element of one
 * array through both; the second builds a node from an nlohmann value, whose errors carry no line
 * or column.
 */
#include "core/json_fields.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

// Each case is one array element, so a value's position suffix is where it ends on line 1.
TEST(JsonFields, TextAndOptionalTextOrTheTypeErrorAtTheValue) {
    // The columns follow from this text: the first string fills columns 2 to 7, so null stands at
    // 10 to 13 and its error names column 13.
    ASSERT_OK_AND_ASSIGN(JsonNode array, parse_json_text(R"(["a\"b", null, 5, -1.5, true, [], {}, ""])"));
    struct Case {
        const char* text;      // read_json_text: the text or the error
        const char* optional;  // read_optional_json_text: the same, "(none)" for nothing
    };
    const Case cases[] = {
        {"a\"b", "a\"b"},
        {"invalid type: null, expected a string at line 1 column 13", "(none)"},
        {"invalid type: integer `5`, expected a string at line 1 column 16",
         "invalid type: integer `5`, expected a string at line 1 column 16"},
        {"invalid type: floating point `-1.5`, expected a string at line 1 column 22",
         "invalid type: floating point `-1.5`, expected a string at line 1 column 22"},
        {"invalid type: boolean `true`, expected a string at line 1 column 28",
         "invalid type: boolean `true`, expected a string at line 1 column 28"},
        {"invalid type: sequence, expected a string at line 1 column 32",
         "invalid type: sequence, expected a string at line 1 column 32"},
        {"invalid type: map, expected a string at line 1 column 36",
         "invalid type: map, expected a string at line 1 column 36"},
        {"", ""},
    };
    // The loop indexes the elements by case number, so a different count must stop the test here.
    ASSERT_EQ(array.elements.size(), std::size(cases));
    // Turns a result into its value's text or its error's text, so one table column can hold
    // either.
    const auto shown = [](const auto& result, auto show) {
        return result.ok() ? show(result.value()) : result.error().to_string();
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shown(read_json_text(array.elements[i]), [](const std::string& t) { return t; }), cases[i].text);
        // "(none)" keeps null apart from an empty string, which the last case expects back as "".
        EXPECT_EQ(shown(read_optional_json_text(array.elements[i]),
                        [](const std::optional<std::string>& t) { return t.value_or("(none)"); }),
                  cases[i].optional);
    }
}

TEST(JsonFields, ValuesNotParsedFromTextHaveNoPosition) {
    const JsonNode converted = JsonNode::from_json(nlohmann::json(7));
    EXPECT_EQ(json_type_error(converted, "a string").to_string(), "invalid type: integer `7`, expected a string");
    EXPECT_EQ(json_error_at("duplicate field `a`", converted.end).to_string(), "duplicate field `a`");
}

}  // namespace
}  // namespace halvo
