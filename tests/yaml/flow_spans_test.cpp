/*
 * Checks the scanner that finds the entries of a YAML flow collection as positions in the source
 * text, and the function that turns a written key into its text. Results are rendered as one
 * compact string, so a table row can show the entries, their exact extent and where the scan
 * stopped.
 */
#include "yaml/flow_spans.h"

#include <gtest/gtest.h>

#include "yaml/yaml_reader.h"

namespace halvo::yaml {
namespace {

// The entries the scanner finds, as "key=value" (a sequence item as its value alone, "key" for an
// entry without ":"), joined by "|", then "/" and the rest of the text; "none" when it reads none.
std::string scanned(std::string_view text) {
    auto flow = scan_flow_collection(text, 0);
    if (!flow) return "none";
    std::string out;
    for (const auto& entry : flow->entries) {
        if (!out.empty()) out += '|';
        // The key is taken only for mappings. A missing value and an empty one stay distinct: "{a,
        // b: }" gives "a|b=".
        if (flow->mapping) out += text.substr(entry.key.begin, entry.key.end - entry.key.begin);
        if (flow->mapping && entry.value) out += '=';
        if (entry.value) out += text.substr(entry.value->begin, entry.value->end - entry.value->begin);
    }
    return out + "/" + std::string(text.substr(flow->whole.end));
}

TEST(FlowSpans, EntriesOfFlowCollections) {
    struct Case {
        const char* text;
        const char* want;
    };
    // Spans keep the source spelling: quotes, anchors, tags and the leading zero of 01234 remain,
    // while surrounding blanks and comments are left out. A nested collection is one value of its
    // parent. In the last two rows the scan succeeds and ends at the bracket closing the first
    // one, leaving the rest unread.
    const Case cases[] = {
        {"[a, b c ,d]  # x", "a|b c|d/  # x"},
        {"[]", "/"},
        {"[a, b,]", "a|b/"},
        {"{title: Old, zip: 01234}", "title=Old|zip=01234/"},
        {"{\"title\":\"R\", 'k''s': [\"x\", y], n: {a: 1}}", "\"title\"=\"R\"|'k''s'=[\"x\", y]|n={a: 1}/"},
        {"{a, b: , c:}", "a|b=|c=/"},
        {"{\n  a: 1,  # one, two\n  b: \"x, \\\" y\"\n} tail", "a=1|b=\"x, \\\" y\"/ tail"},
        {"[a:b, c#d, http://x.y/z]", "a:b|c#d|http://x.y/z/"},
        {"{k: &x [1], l: *x, m: !!str 05}", "k=&x [1]|l=*x|m=!!str 05/"},
        {"[a\rb, c]", "a\rb|c/"},
        {"[a, [b, {c: d}]]", "a|[b, {c: d}]/"},
        // What it does not read.
        {"[a: b]", "none"},
        {"{? a : b}", "none"},
        {"[a, b", "none"},
        {"{a: 'b}", "none"},
        {"[a] ]", "a/ ]"},
        {"[a b] c]", "a b/ c]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(scanned(c.text), c.want);
    }
}

// The limit is inclusive: k_max_depth nested sequences are read, one more is refused.
TEST(FlowSpans, DeepNestingIsNotRead) {
    const std::string deep = std::string(k_max_depth + 1, '[') + std::string(k_max_depth + 1, ']');
    EXPECT_FALSE(scan_flow_collection(deep, 0));
    const std::string limit = std::string(k_max_depth, '[') + std::string(k_max_depth, ']');
    EXPECT_TRUE(scan_flow_collection(limit, 0));
}

TEST(FlowSpans, KeysReadAsTheReaderKeepsThem) {
    struct Case {
        const char* written;
        std::optional<std::string> want;
    };
    // Escapes are resolved, so "ti\x74le" in double quotes becomes title, and '' inside single
    // quotes becomes one quote. A plain ~ turns into the text null, while an unterminated quote
    // gives no key at all.
    const Case cases[] = {
        {"title", "title"},       {"\"ti\\x74le\"", "title"}, {"'it''s'", "it's"}, {"~", "null"},
        {"\"a\\\"b\"", "a\"b"},  {"12", "12"},               {"\"[1]\"", "[1]"},   {"\"a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(key_text_of(c.written), c.want);
    }
}

}  // namespace
}  // namespace halvo::yaml
