/*
 * Checks the reader that turns JSON text into JsonNode trees, which keep repeated keys, the kind
 * of each number and the position where each value ends. Values, positions and exact error wording
 * come from parse_json_text; parse_json_or_discarded gives an nlohmann value instead, discarded
 * when the text is malformed or nested deeper than 128 levels. The last tests cover the way back
 * to text through dump_pretty, dump_compact and describe.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

TEST(JsonReader, ParsesValuesAndKeepsRepeatedKeysInOrder) {
    ASSERT_OK_AND_ASSIGN(auto node, parse_json_text(R"({"b": 1, "a": [true, null, -2, 1.5, "x\u00e9\ud83d\ude00"], "b": 2})"));
    ASSERT_TRUE(node.is_object());
    ASSERT_EQ(node.members.size(), 3u);
    EXPECT_EQ(node.members[0].key, "b");
    EXPECT_EQ(node.members[2].key, "b");
    // find returns the first member with the key, unlike the conversion below.
    EXPECT_EQ(node.find("b")->unsigned_, 1u);
    const auto& arr = *node.find("a");
    ASSERT_EQ(arr.elements.size(), 5u);
    // The kind tells which field holds the number: negative whole numbers are in integer, the
    // others in unsigned_, and fractions in number.
    EXPECT_EQ(arr.elements[2].kind, JsonNode::Kind::Integer);
    EXPECT_EQ(arr.elements[2].integer, -2);
    EXPECT_DOUBLE_EQ(arr.elements[3].number, 1.5);
    EXPECT_EQ(arr.elements[4].text, "x\xc3\xa9\xf0\x9f\x98\x80");
    // Converting lets the last repeated key win.
    EXPECT_EQ(node.to_json()["b"], 2);
}

TEST(JsonReader, LongStringsKeepEveryEscapeAndCharacter) {
    // Escapes and multi-byte characters on and across eight-byte boundaries.
    ASSERT_OK_AND_ASSIGN(auto node, parse_json_text(R"(["12345678\"abcdefg\\hijklmnop\u00e9xyz", "1234567\n", ")"
                                                    "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x\\/\"]"));
    ASSERT_EQ(node.elements.size(), 3u);
    EXPECT_EQ(node.elements[0].text, "12345678\"abcdefg\\hijklmnop\xC3\xA9xyz");
    EXPECT_EQ(node.elements[1].text, "1234567\n");
    EXPECT_EQ(node.elements[2].text, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x/");
    // Columns count characters of the source text, escapes as written: the opening quote is at 56,
    // the four é at 57 to 60, x at 61, the escaped slash at 62 and 63, and the closing quote at
    // 64. Counting bytes would give 68.
    EXPECT_EQ(node.elements[2].end.column, 64u);
}

TEST(JsonReader, LargeUnsignedAndOutOfRangeIntegers) {
    ASSERT_OK_AND_ASSIGN(auto max, parse_json_text("18446744073709551615"));
    EXPECT_EQ(max.kind, JsonNode::Kind::Unsigned);
    EXPECT_EQ(max.unsigned_, 18446744073709551615ull);
    // One more than the largest 64-bit unsigned value is no error: it becomes a Float and loses
    // its exact digits.
    ASSERT_OK_AND_ASSIGN(auto big, parse_json_text("18446744073709551616"));
    EXPECT_EQ(big.kind, JsonNode::Kind::Float);
}

TEST(JsonReader, PositionsOfValuesAndKeys) {
    ASSERT_OK_AND_ASSIGN(auto node, parse_json_text("{\n  \"a\": 12,\n  \"bb\": \"x\"\n}"));
    EXPECT_EQ(node.members[0].key_position.line, 2u);
    // A key's position is its closing quote: after two blanks, "a" fills columns 3 to 5. The value
    // 12 then ends at column 9.
    EXPECT_EQ(node.members[0].key_position.column, 5u);
    EXPECT_EQ(node.members[0].value->end.column, 9u);
    EXPECT_EQ(node.members[1].value->end.line, 3u);
    EXPECT_EQ(node.members[1].value->end.column, 11u);
    EXPECT_EQ(node.end.line, 4u);
    EXPECT_EQ(node.end.column, 1u);
    EXPECT_EQ(node.end.suffix(), " at line 4 column 1");
}

TEST(JsonReader, SyntaxErrorsNameLineAndColumn) {
    struct Case { const char* text; const char* want; };
    // An unexpected character is reported at its own column: in the "tru" case that is the brace
    // at column 10. When the text ends too early, the position is the last character read, so "[1,
    // 2" gives 5, and a final newline gives column 0 of the next line.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n", "EOF while parsing a value at line 2 column 0"},
        {"{\"a\": 1} x", "trailing characters at line 1 column 10"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1, 2", "EOF while parsing a list at line 1 column 5"},
        {"{\"a\": tru}", "expected ident at line 1 column 10"},
        {"x", "expected value at line 1 column 1"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"\"a\\q\"", "invalid escape at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        // Long strings are taken in runs: positions still count characters, not bytes.
        {"\"abcd\xC3\xA9" "fghijklmnop\\q\"", "invalid escape at line 1 column 19"},
        {"\"0123456789\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {"\"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
         "EOF while parsing a string at line 1 column 11"},
        {"[\"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80" "abcdefgh\"] x", "trailing characters at line 1 column 18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_json_text(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.want);
    }
}

TEST(JsonReader, DeepNestingIsRefusedNotCrashing) {
    // The brackets are never closed, so getting the recursion message and not an end-of-text error
    // shows that the limit acts on the way down.
    std::string deep(100000, '[');
    auto r = parse_json_text(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonReader, OutsideTextNestedTooDeepIsDiscarded) {
    // Arrays and objects alternate, so both kinds have to count as levels: nested(3, "1") is
    // [{"k":[1]}]. The closers run backwards to match the openers.
    auto nested = [](int levels, const std::string& inside) {
        std::string out;
        for (int i = 0; i < levels; ++i) out += i % 2 ? "{\"k\":" : "[";
        out += inside;
        for (int i = levels - 1; i >= 0; --i) out += i % 2 ? "}" : "]";
        return out;
    };
    // Inside a string these are plain text. Counting them as levels, or taking the escaped quote
    // between the two runs as the string's end, would go far past 128.
    const std::string brackets(1000, '[');
    struct Case {
        const char* name;
        std::string text;
        bool discarded;
    };
    const Case cases[] = {
        {"128 levels", nested(128, "1"), false},
        {"129 levels", nested(129, "1"), true},
        // Copying or writing this one would overflow the stack.
        {"100,000 levels", nested(100000, "1"), true},
        {"brackets inside strings", nested(3, "\"" + brackets + "\\\"" + brackets + "\""), false},
        {"not JSON", "{\"a\":", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json parsed = parse_json_or_discarded(c.text);
        EXPECT_EQ(parsed.is_discarded(), c.discarded);
        // Text within the limit must give the same value as the library's own parser.
        if (!c.discarded) {
            EXPECT_EQ(parsed.dump(), nlohmann::json::parse(c.text).dump());
        }
    }
}

TEST(JsonReader, DumpsPrettyAndCompact) {
    // ordered_json keeps the order of insertion, so "z" must come out before "a". Empty containers
    // stay on one line even in the pretty form.
    auto j = nlohmann::ordered_json::object();
    j["z"] = 1;
    j["a"] = nlohmann::ordered_json::array();
    j["m"] = nlohmann::ordered_json::object();
    j["s"] = "\xc3\xa9\"";
    EXPECT_EQ(dump_pretty(j), "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {},\n  \"s\": \"\xc3\xa9\\\"\"\n}");
    EXPECT_EQ(dump_compact(j), "{\"z\":1,\"a\":[],\"m\":{},\"s\":\"\xc3\xa9\\\"\"}");
    // Invalid UTF-8 never throws.
    EXPECT_EQ(dump_compact(nlohmann::json(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");
}

TEST(JsonReader, DescribesValuesForTypeErrors) {
    struct Case { const char* text; const char* want; };
    // Scalars are described with their value, arrays and objects by kind alone.
    const Case cases[] = {
        {"null", "null"}, {"true", "boolean `true`"}, {"5", "integer `5`"}, {"-5", "integer `-5`"},
        {"1.5", "floating point `1.5`"}, {"\"x\"", "string \"x\""}, {"[]", "sequence"}, {"{}", "map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_OK_AND_ASSIGN(auto node, parse_json_text(c.text));
        EXPECT_EQ(node.describe(), c.want);
    }
}

}  // namespace
}  // namespace halvo
