/*
 * Holds parse_bounded_json to what nlohmann::json makes of the same text, then to its own bounds
 * on values and nesting. Accepted texts must give the same value down to the kind of each number,
 * and refused ones must give Malformed with a discarded value. The bound cases also check how many
 * values had been read when the parse ended. The last test covers top_level_scalars, which picks
 * named members out of a text even when the rest of it is broken.
 */
#include "core/bounded_json.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

using nlohmann::json;
using Outcome = BoundedJson::Outcome;

// The first number bounds the values and the second the nesting. Both are far above what the cases
// compared with the library need, so no bound decides those results.
constexpr JsonBounds k_roomy{1000, 128};

// The value with the kind of every number spelt out, which json's == and dump() do not tell apart.
std::string typed(const json& value) {
    // The letter shows what == hides: "0" gives "u0" but "-0" gives "i0", and the two compare
    // equal as json.
    switch (value.type()) {
    case json::value_t::number_integer: return "i" + value.dump();
    case json::value_t::number_unsigned: return "u" + value.dump();
    case json::value_t::number_float: return "f" + value.dump();
    case json::value_t::array: {
        std::string out = "[";
        for (const auto& item : value) out += typed(item) + ",";
        return out + "]";
    }
    // json keeps its keys sorted, so both sides list members in the same order. The key is dumped
    // so that its special characters are escaped.
    case json::value_t::object: {
        std::string out = "{";
        for (auto it = value.begin(); it != value.end(); ++it) out += json(it.key()).dump() + ":" + typed(it.value()) + ",";
        return out + "}";
    }
    default: return value.dump();
    }
}

TEST(BoundedJson, GivesTheValuesTheLibraryGives) {
    const std::string long_text(100000, 'x');
    const std::string cases[] = {
        "null", " true ", "\tfalse\r\n", "0", "-0", "7", "-7", "1.5", "-2.5e3", "1E+2", "1e-400",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u00e9\u20ac\ud83d\ude00\u0000")",
        "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 across eight-byte words\"",
        R"([])", R"({})", R"([1, "two", [3, {"four": 4}], null])",
        R"({"b": 1, "a": {"x": [true]}, "b": 2})",  // the last of repeated keys wins
        R"({"k\u00e9y": "v", "": ""})",
        "\xEF\xBB\xBF [1]",  // after a byte order mark
        "\"" + long_text + "\"",
        "[\"" + long_text + "\\n" + long_text + "\"]",
    };
    for (const auto& text : cases) {
        // Two cases hold strings of 100,000 characters or more, which would flood a failure
        // message.
        SCOPED_TRACE(text.substr(0, 80));
        BoundedJson got = parse_bounded_json(text, k_roomy);
        ASSERT_EQ(got.outcome, Outcome::Parsed) << got.error;
        EXPECT_EQ(typed(got.value), typed(json::parse(text)));
    }
}

TEST(BoundedJson, RefusesWhatTheLibraryRefuses) {
    // "1e400" overflows a double and is refused, whereas "1e-400" in the test above only
    // underflows and is accepted. The string cases cover bad escapes, lone surrogates, raw control
    // characters and broken UTF-8.
    const std::string cases[] = {
        "", " ", "{", "[1,]", "[1 2]", R"({"a":1,})", R"({"a" 1})", "{1:2}", "01", "1.", "-", ".5", "1e", "+1",
        "tru", "nulls", "1 2", "1e400", "-1e400", R"("\x")", R"("\u12")", R"("\ud800")", R"("\ud800\u0041")",
        R"("\udc00")", "\"a\x01\"", "\"tab\tinside\"", "\"a\xff\"", "\"\xC3\"", "\"\xED\xA0\x80\"", "\"\xC0\xAF\"",
        "\"open", "[\"open]", "[[]", "]",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        ASSERT_FALSE(json::accept(text)) << "the case must be one the library refuses";
        BoundedJson got = parse_bounded_json(text, k_roomy);
        EXPECT_EQ(got.outcome, Outcome::Malformed);
        EXPECT_TRUE(got.value.is_discarded());
        EXPECT_NE(got.error.find(" at byte "), std::string::npos) << got.error;
    }
}

// Each bracket pair is one value and one level: nested(2) is "[[]]", so the expected count of
// values equals the depth reached.
std::string nested(int levels) { return std::string(size_t(levels), '[') + std::string(size_t(levels), ']'); }

TEST(BoundedJson, StopsAtTheFirstValuePastABound) {
    struct Case {
        const char* name;
        std::string text;
        JsonBounds bounds;
        Outcome want;
        size_t values;  // read up to where the parse ended
    };
    // Containers count as values too: the first text holds the object, the array, 1, 2 and "x",
    // which makes 5. With a bound of 4 the fifth is still counted before the parse stops, so the
    // count reads one more than the bound.
    const Case cases[] = {
        {"values at the bound", R"({"a":[1,2],"b":"x"})", {5, 128}, Outcome::Parsed, 5},
        {"one value past it", R"({"a":[1,2],"b":"x"})", {4, 128}, Outcome::TooManyValues, 5},
        {"a lone value", "7", {1, 128}, Outcome::Parsed, 1},
        {"keys are no values", R"({"a":{},"b":{}})", {3, 128}, Outcome::Parsed, 3},
        // What follows the bound is not looked at: bad text there is not what stopped the parse.
        {"stopped before bad text", "[1,1,1,1,1,1 oops", {3, 128}, Outcome::TooManyValues, 4},
        {"bad text within the bound", "[1,1 oops", {3, 128}, Outcome::Malformed, 3},
        {"depth at the bound", nested(128), {1000, 128}, Outcome::Parsed, 128},
        {"one level past it", nested(129), {1000, 128}, Outcome::TooDeep, 129},
        {"objects count as levels", R"({"a":{"b":{}}})", {10, 2}, Outcome::TooDeep, 3},
        {"a hundred thousand levels", nested(100000), {1u << 20, 128}, Outcome::TooDeep, 129},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedJson got = parse_bounded_json(c.text, c.bounds);
        EXPECT_EQ(got.outcome, c.want) << got.error;
        EXPECT_EQ(got.values, c.values);
        if (c.want != Outcome::Parsed) EXPECT_TRUE(got.value.is_discarded());
    }
}

TEST(BoundedJson, ReadsTopLevelScalarsWithoutTheRest) {
    struct Case {
        const char* name;
        std::string text;
        json want;
    };
    // Built to mislead a scan that skips over it: one number of 100,000 digits, a string with
    // closing brackets and an escaped quote, and an inner object whose id of 9 must not replace
    // the top-level one.
    const std::string many = "[" + std::string(100000, '1') + ",\"]}\\\"{[\",{\"id\":9}]";
    const Case cases[] = {
        {"before what is large", R"({"jsonrpc":"2.0","id":7,"method":"m","params":)" + many + "}",
         {{"id", 7}, {"method", "m"}}},
        {"after it", R"({"params":)" + many + R"(,"method":"m","id":"seven"})", {{"id", "seven"}, {"method", "m"}}},
        {"a null id", R"({"id":null,"method":"m"})", {{"id", nullptr}, {"method", "m"}}},
        {"not scalars", R"({"id":{"x":1},"method":["m"]})", json::object()},
        {"only the top level", R"({"params":{"id":1,"method":"m"}})", json::object()},
        {"bad text after them", R"({"id":1,"method":"m","params":[1,2 oops)", {{"id", 1}, {"method", "m"}}},
        {"not an object", R"([{"id":1}])", json::object()},
        {"not JSON", "id: 1", json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A member that is missing or not a scalar is left out, and text that is no object gives
        // an empty object, so the caller gets no error to handle.
        EXPECT_EQ(top_level_scalars(c.text, {"id", "method"}), c.want);
    }
}

}  // namespace
}  // namespace halvo
