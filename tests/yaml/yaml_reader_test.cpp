/*
 * Pins down how YAML text becomes a typed Value: which plain scalars count as null, boolean or
 * number, how mappings and keys are kept, and which inputs are refused with what message. Scalar
 * typing is tested directly first, then through whole documents. The refusals include input built
 * to exhaust the parser by deep nesting or by aliases. The last test takes a parsed value to JSON
 * and back.
 */
#include "yaml/yaml_reader.h"

#include <cmath>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo::yaml {
namespace {

using Kind = Value::Kind;

TEST(PlainScalar, CoreSchemaTypes) {
    struct Case {
        const char* text;
        Kind kind;
    };
    // The near misses matter most: only the listed casings of null and true are typed, 8 is not an
    // octal digit, the 0x prefix must be lower case, and .nan takes no sign. All of these fall
    // back to strings.
    const Case cases[] = {
        {"", Kind::Null},          {"~", Kind::Null},          {"null", Kind::Null},
        {"Null", Kind::Null},      {"NULL", Kind::Null},       {"nULL", Kind::String},
        {"true", Kind::Boolean},   {"True", Kind::Boolean},    {"TRUE", Kind::Boolean},
        {"false", Kind::Boolean},  {"FALSE", Kind::Boolean},   {"yes", Kind::String},
        {"on", Kind::String},      {"tRue", Kind::String},     {"2024", Kind::Integer},
        {"-17", Kind::Integer},    {"+5", Kind::Integer},      {"0o17", Kind::Integer},
        {"0x1F", Kind::Integer},   {"0x", Kind::String},       {"0o8", Kind::String},
        {"0X1F", Kind::String},    {"1.5", Kind::Float},       {".5", Kind::Float},
        {"1.", Kind::Float},       {"1e3", Kind::Float},       {"-2.5E-3", Kind::Float},
        {".inf", Kind::Float},     {"-.Inf", Kind::Float},     {"+.INF", Kind::Float},
        {".nan", Kind::Float},     {".NaN", Kind::Float},      {"-.nan", Kind::String},
        {"1_000", Kind::String},   {"2024-05-01", Kind::String}, {"1.2.3", Kind::String},
        {"hello", Kind::String},   {"1e", Kind::String},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(plain_scalar(c.text).kind, c.kind);
    }
}

TEST(PlainScalar, NumericValues) {
    // Prefixes select the base: 0o17 is 1 * 8 + 7 = 15, and 0x1F is 16 + 15 = 31.
    EXPECT_EQ(plain_scalar("0o17").integer, 15);
    EXPECT_EQ(plain_scalar("0x1F").integer, 31);
    EXPECT_EQ(plain_scalar("+5").integer, 5);
    // The magnitude alone is one more than INT64_MAX, so the sign has to be part of the
    // conversion.
    EXPECT_EQ(plain_scalar("-9223372036854775808").integer, INT64_MIN);
    // Past the int64 range an integer is still a number.
    auto big = plain_scalar("99999999999999999999");
    EXPECT_EQ(big.kind, Kind::Float);
    EXPECT_DOUBLE_EQ(big.number, 1e20);
    EXPECT_TRUE(std::isinf(plain_scalar("-.inf").number));
    // isinf() accepts either sign, so the sign is checked separately.
    EXPECT_LT(plain_scalar("-.inf").number, 0);
    EXPECT_TRUE(std::isnan(plain_scalar(".nan").number));
    // Too large for a double, yet it becomes infinity and not an error or a string.
    EXPECT_TRUE(std::isinf(plain_scalar("1e999").number));
    EXPECT_DOUBLE_EQ(plain_scalar("1.").number, 1.0);
}

TEST(Parse, QuotedAndBlockScalarsAreStrings) {
    // Quotes, a block scalar or !!str keep a value from being typed, while !!int still yields an
    // integer. The block scalar keeps its final line break. f and g show that a quoted empty value
    // is an empty string, but an absent one is null.
    ASSERT_OK_AND_ASSIGN(auto v, parse("a: \"true\"\nb: '12'\nc: |\n  7\nd: !!str 3\ne: !!int 4\nf: ''\ng:\n"));
    ASSERT_TRUE(v.is_mapping());
    EXPECT_EQ(*v.find("a"), Value::from_string("true"));
    EXPECT_EQ(*v.find("b"), Value::from_string("12"));
    EXPECT_EQ(*v.find("c"), Value::from_string("7\n"));
    EXPECT_EQ(*v.find("d"), Value::from_string("3"));
    EXPECT_EQ(*v.find("e"), Value::from_int(4));
    EXPECT_EQ(*v.find("f"), Value::from_string(""));
    EXPECT_EQ(*v.find("g"), Value::null());
}

TEST(Parse, KeepsEntryOrderAndNesting) {
    ASSERT_OK_AND_ASSIGN(auto v, parse("zeta: 1\nalpha:\n  - x\n  - {k: v}\nmid: [1, 2.5]\n"));
    // Entries stay in written order, not sorted by key, so zeta comes before alpha.
    ASSERT_EQ(v.entries.size(), 3u);
    EXPECT_EQ(v.entries[0].key, "zeta");
    EXPECT_EQ(v.entries[1].key, "alpha");
    EXPECT_EQ(v.entries[2].key, "mid");
    const Value& alpha = v.entries[1].value;
    ASSERT_TRUE(alpha.is_sequence());
    EXPECT_EQ(alpha.items[1], Value::mapping({{"k", Value::from_string("v")}}));
    EXPECT_EQ(*v.find("mid"), Value::sequence({Value::from_int(1), Value::from_float(2.5)}));
}

TEST(Parse, KeysAreText) {
    ASSERT_OK_AND_ASSIGN(auto v, parse("2024: a\ntrue: b\n~: c\n\"\": d\n"));
    ASSERT_EQ(v.entries.size(), 4u);
    EXPECT_EQ(v.entries[0].key, "2024");
    EXPECT_EQ(v.entries[1].key, "true");
    // A null key gets the text "null", which keeps it apart from the quoted empty key below.
    EXPECT_EQ(v.entries[2].key, "null");
    EXPECT_EQ(v.entries[3].key, "");
}

TEST(Parse, EmptyAndCommentOnlyTextsAreNull) {
    for (const char* text : {"", "\n", "# only a comment\n"}) {
        SCOPED_TRACE(text);
        ASSERT_OK_AND_ASSIGN(auto v, parse(text));
        EXPECT_TRUE(v.is_null());
    }
}

TEST(Parse, Errors) {
    // yaml-cpp gives up on these a few hundred levels down, with a message of its own.
    const std::string deep_flow = std::string(100000, '[') + std::string(100000, ']');
    std::string deep_block;
    // Each line is indented one space more than the one before, giving 1000 nested mappings.
    for (int i = 0; i < 1000; ++i) deep_block += std::string(i, ' ') + "k:\n";
    struct Case {
        // A view with its own length, because one case holds NUL bytes that would cut a C string
        // short. deep_flow and deep_block must outlive the table.
        std::string_view text;
        const char* error_start;
    };
    // Only the start of each message is compared, which leaves the wording that follows "invalid
    // yaml: " open.
    const Case cases[] = {
        {"a: [1, 2", "invalid yaml: "},
        {"a: 1\n---\nb: 2\n", "more than one yaml document"},
        // A stray top-level "," makes yaml-cpp report empty documents without end; it must not hang.
        {"- a\n,\n", "more than one yaml document"},
        {",", "more than one yaml document"},
        {"a: 1\na: 2\n", "duplicate mapping key a"},
        {"? [a]\n: 1\n", "mapping key is not a scalar"},
        {"a: \xff\n", "yaml text is not valid UTF-8"},
        {"a: \"\\uD800\"\n", "invalid yaml: invalid unicode"},
        {std::string_view("\x01\0\0\0a", 5), "yaml text holds a NUL character"},
        // An alias of its own anchor makes a cycle; the depth limit ends it.
        {"&a [*a]", "yaml nesting deeper than 64 levels"},
        {deep_flow, "yaml nesting deeper than 64 levels"},
        {deep_block, "yaml nesting deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << r.error().message();
    }
}

TEST(Parse, AliasBombIsRefused) {
    std::string text = "a: &a [x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    // Each line holds nine aliases of the line before, so k would expand to 9^11, about 31 billion
    // scalars, from less than 500 bytes of text. The nesting stays far below 64 levels, so the
    // depth limit does not catch this.
    for (char name = 'b'; name <= 'k'; ++name, ++prev)
        text += std::string(1, name) + ": &" + name + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
                ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
    auto r = parse(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "yaml aliases expand too far");
}

TEST(Parse, ErrorTextCarriesPosition) {
    auto r = parse("a: b\n  c: d: e\n");
    ASSERT_FALSE(r.ok());
    // Lines are counted from 1: the fault is the second colon on the second line.
    EXPECT_NE(r.error().message().find(" at line 2 column"), std::string::npos) << r.error().message();
}

TEST(Json, MappingBecomesSortedObjectAndBack) {
    ASSERT_OK_AND_ASSIGN(auto v, parse("b: 1\na: [true, null, 1.5, x]\nc: {d: e}\n"));
    nlohmann::json j = to_json(v);
    // nlohmann::json sorts object keys by default, so the written order b, a, c is lost here and
    // the value read back starts with a.
    EXPECT_EQ(j.dump(), R"({"a":[true,null,1.5,"x"],"b":1,"c":{"d":"e"}})");
    Value back = from_json(j);
    ASSERT_EQ(back.entries.size(), 3u);
    EXPECT_EQ(back.entries[0].key, "a");
    EXPECT_EQ(*back.find("c"), *v.find("c"));
    // 2^63 is one past INT64_MAX, so it becomes a float, like an oversized integer in YAML text.
    EXPECT_EQ(from_json(nlohmann::json(uint64_t(1) << 63)).kind, Kind::Float);
}

}  // namespace
}  // namespace halvo::yaml
