/*
 * Pins the exact text the YAML writer gives for whole trees, single string scalars and one-line
 * flow collections, then sends written text back through parse to check that no value changes its
 * type or content. The literal expectations fix layout and quoting, which equality of values alone
 * would not notice. The round trips cover the other side: whatever form is chosen, the reader must
 * recover the same Value. Each test builds its own data, so they can run in any order.
 */
#include "yaml/yaml_writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "yaml/yaml_reader.h"

namespace halvo::yaml {
namespace {

TEST(Write, BlockStyleLayout) {
    // The keys are listed in alphabetical order, so the expected text is the same whether entries
    // come out sorted or as inserted. Keep that order when adding one.
    Value v = Value::mapping({
        {"aliases", Value::sequence({Value::from_string("x"), Value::from_string("y")})},
        {"empty_list", Value::sequence({})},
        {"empty_map", Value::mapping({})},
        {"meta", Value::mapping({{"author", Value::from_string("X")}, {"rating", Value::from_int(4)}})},
        {"nested", Value::sequence({Value::mapping({{"a", Value::from_int(1)}, {"b", Value::from_bool(false)}}),
                                    Value::sequence({Value::from_string("p"), Value::from_string("q")})})},
        {"none", Value::null()},
        {"ratio", Value::from_float(1.0)},
    });
    // A collection inside a list item starts on the dash's own line and its later lines align two
    // columns further in, hence "- - p". Empty collections have no block form, so they appear as
    // [] and {}. The string y is quoted because YAML 1.1 reads it as a boolean, and 1.0 keeps its
    // fraction so that it reads back as a float, not an integer.
    EXPECT_EQ(write(v),
              "aliases:\n"
              "  - x\n"
              "  - \"y\"\n"
              "empty_list: []\n"
              "empty_map: {}\n"
              "meta:\n"
              "  author: X\n"
              "  rating: 4\n"
              "nested:\n"
              "  - a: 1\n"
              "    b: false\n"
              "  - - p\n"
              "    - q\n"
              "none: null\n"
              "ratio: 1.0\n");
}

TEST(Write, StringsThatWouldReadAsSomethingElseAreQuoted) {
    struct Case {
        const char* text;
        const char* want;
    };
    // Quoting depends on position as well as content: say "hi" stays plain because a quote matters
    // at the start of a scalar, while 'q' begins with one. A backslash is literal in plain text,
    // so back\slash is unchanged, but it must be doubled once the text is quoted. Printable UTF-8
    // stays raw; the bytes E2 80 A8 are the line separator U+2028 and are escaped.
    const Case cases[] = {
        {"plain words", "plain words"},
        {"true", "\"true\""},
        {"False", "\"False\""},
        {"12", "\"12\""},
        {"0x1F", "\"0x1F\""},
        {"1e3", "\"1e3\""},
        {".nan", "\".nan\""},
        {"~", "\"~\""},
        {"", "\"\""},
        {"null", "\"null\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"a: b", "\"a: b\""},
        {"ends:", "\"ends:\""},
        {"x #y", "\"x #y\""},
        {"#tag", "\"#tag\""},
        {"- item", "\"- item\""},
        {"---", "\"---\""},
        {"...", "\"...\""},
        {"[x]", "\"[x]\""},
        {"*ref", "\"*ref\""},
        {"say \"hi\"", "say \"hi\""},
        {"'q'", "\"'q'\""},
        {"line\nbreak", "\"line\\nbreak\""},
        {"tab\there", "\"tab\\there\""},
        {"back\\slash", "back\\slash"},
        {"\"quoted\\\"", "\"\\\"quoted\\\\\\\"\""},
        {"bell\x07", "\"bell\\u0007\""},
        {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
        {"sep\xE2\x80\xA8", "\"sep\\u2028\""},
        {"a:b", "a:b"},
        // What a YAML 1.1 reader takes for a boolean, number, date, merge or value.
        {"yes", "\"yes\""},
        {"No", "\"No\""},
        {"on", "\"on\""},
        {"OFF", "\"OFF\""},
        {"y", "\"y\""},
        {"1_000", "\"1_000\""},
        {"0b101", "\"0b101\""},
        {"-0x_1F", "\"-0x_1F\""},
        {"12:30", "\"12:30\""},
        {"190:20:30.15", "\"190:20:30.15\""},
        {"1.2.3", "\"1.2.3\""},
        {".5", "\".5\""},
        {"2024-05-01", "\"2024-05-01\""},
        {"2001-12-14t21:59:43.10-05:00", "\"2001-12-14t21:59:43.10-05:00\""},
        {"2001-12-14 21:59:43.10 -5", "\"2001-12-14 21:59:43.10 -5\""},
        {"<<", "\"<<\""},
        {"=", "\"=\""},
        // What a reader of flow text, or a tool reading lists loosely, would cut.
        {"a, b", "\"a, b\""},
        {"x]", "\"x]\""},
        {"{x}", "\"{x}\""},
        // Words that only start like one stay plain.
        {"C#", "C#"},
        {"yes please", "yes please"},
        {"onion", "onion"},
        {"3rd", "3rd"},
        {"2024 plans", "2024 plans"},
        {"=x", "=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(scalar_string(c.text), c.want);
    }
}

TEST(Write, NumbersAndSpecialFloats) {
    // A document ends with a newline even when it is a single scalar, unlike the bare text from
    // scalar_string.
    EXPECT_EQ(write(Value::from_int(-3)), "-3\n");
    EXPECT_EQ(write(Value::from_float(0.1)), "0.1\n");
    EXPECT_EQ(write(Value::from_float(1e20)), "1e+20\n");
    EXPECT_EQ(write(Value::from_float(std::numeric_limits<double>::infinity())), ".inf\n");
    EXPECT_EQ(write(Value::from_float(-std::numeric_limits<double>::infinity())), "-.inf\n");
    // NaN is unequal to itself as a double, so the check is on the text.
    EXPECT_EQ(write(Value::from_float(std::nan(""))), ".nan\n");
}

TEST(Write, KeysReadBackAsTheSameText) {
    // Both long keys exceed the limit before any escaping, at 1500 and 1101 characters. They
    // differ in what follows: one is plain text leading to a nested mapping, the other needs
    // escapes and has a null value.
    Value v = Value::mapping({{"2024", Value::from_int(1)},
                              {"true", Value::from_int(2)},
                              {"~", Value::from_int(3)},
                              {"", Value::from_int(4)},
                              {"a: b", Value::from_int(5)},
                              {"---x", Value::from_int(6)},
                              // past the 1024-character limit of implicit keys
                              {std::string(1500, 'k'), Value::mapping({{"in", Value::from_int(7)}})},
                              {"\r" + std::string(1100, '\b'), Value::null()}});
    std::string text = write(v);
    // Mapping keys are text, so 2024 needs no quotes here. A quoted key would put a quote before
    // the colon and this search would fail.
    EXPECT_NE(text.find("2024: 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"~\": 3\n"), std::string::npos) << text;
    ASSERT_OK_AND_ASSIGN(auto back, parse(text));
    EXPECT_EQ(back, v);
}

TEST(Write, RoundTripsReadValues) {
    // These inputs probe the edges of reading: a quoted 2024 that must stay a string, the largest
    // signed 64-bit integer, 1e400 which is beyond the range of a double, and escapes for
    // characters that cannot safely appear raw.
    const char* texts[] = {
        "title: \"2024\"\ntags: [a, b]\nrating: 4.5\ndone: TRUE\nempty:\n",
        "meta:\n  deep:\n    deeper: [1, [2, [3, {x: y}]]]\n",
        "text: |\n  two\n  lines\n\nsingle: 'it''s'\n",
        "odd: \"\\u0001\\u2029\\uFEFF\\t end \"\nbig: 0x7FFFFFFFFFFFFFFF\nhuge: 1e400\nneg: -.inf\nnan: .NaN\n",
        "list:\n- - - 1\n    - 2\n  - {}\n  - []\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        ASSERT_OK_AND_ASSIGN(auto v, parse(text));
        std::string written = write(v);
        ASSERT_OK_AND_ASSIGN(auto back, parse(written));
        // With NaN among the inputs, this relies on Value's equality accepting two NaNs as equal,
        // which plain double comparison does not.
        EXPECT_EQ(back, v) << written;
        // Writing must settle after one pass: a second write that differs would mean files change
        // on each save although their values do not.
        EXPECT_EQ(write(back), written);
    }
}

// Flow text goes inside "[...]" and "{...}", where ",", brackets and ":" end a plain scalar.
TEST(Write, FlowTextReadsBackInsideACollection) {
    const auto s = [](const char* text) { return Value::from_string(text); };
    struct Case {
        Value value;
        FlowStrings strings;
        const char* want;
    };
    // The string a:b is quoted here though scalar_string leaves it plain. DoubleQuoted puts quotes
    // around keys as well as string values, yet still leaves the accented letter as raw UTF-8.
    const Case cases[] = {
        {Value::sequence({s("a"), s("b c"), s("x, y"), s("[z]"), s("k: v"), s("a:b"), s("{"), s("12"), s("")}),
         FlowStrings::PlainWhenSafe, "[a, b c, \"x, y\", \"[z]\", \"k: v\", \"a:b\", \"{\", \"12\", \"\"]"},
        {Value::mapping({{"title", s("T")}, {"a,b", Value::from_int(1)}, {"~", Value::null()},
                         {"n", Value::sequence({Value::from_float(1.5), Value::from_bool(true)})}}),
         FlowStrings::PlainWhenSafe, "{title: T, \"a,b\": 1, \"~\": null, n: [1.5, true]}"},
        {Value::mapping({{"tags", Value::sequence({s("books"), s("caf\xC3\xA9")})}, {"e", Value::mapping({})}}),
         FlowStrings::DoubleQuoted, "{\"tags\": [\"books\", \"caf\xC3\xA9\"], \"e\": {}}"},
        {s("a, b"), FlowStrings::PlainWhenSafe, "\"a, b\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        const std::string text = write_flow(c.value, c.strings);
        EXPECT_EQ(text, c.want);
        // The extra brackets put even a lone scalar in flow context. For "a, b" the list must come
        // back with one item; without the quotes the comma would split it into two.
        ASSERT_OK_AND_ASSIGN(auto back, parse("k: [" + text + "]"));
        EXPECT_EQ(back, Value::mapping({{"k", Value::sequence({c.value})}}));
    }
}

}  // namespace
}  // namespace halvo::yaml
