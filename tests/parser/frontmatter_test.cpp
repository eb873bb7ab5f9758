/*
 * Checks how front matter is cut from a note and what is read from it: the block's state, the
 * remaining body, the title, the tags and the flattened properties. Most inputs are whole note
 * texts given to parse_frontmatter, whose map then feeds the later steps; the tag table builds its
 * JSON values directly. The tests share no state, so they can run in any order.
 */
#include "parser/frontmatter.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

// The closing line is found by its first three dashes at the start of a line; whatever follows
// them on that line opens the body, so "-----" leaves "--". When nothing follows, the empty lines
// after the block are dropped with it. "--- more" therefore closes a block that was meant as a
// thematic break.
TEST(ParseFrontmatter, Splitting) {
    struct Case {
        const char* name;
        const char* text;
        // Absent leaves the text in the body, apart from a byte-order mark. Unreadable means that
        // a closed block was found but gave no mapping: the body still starts after it, while the
        // map stays empty.
        FrontMatterBlock block;
        const char* body;
        const char* map;  // compact JSON
    };
    // Line endings decide much here. In a file without "\n" a lone "\r" ends lines, so "\r---"
    // opens and closes blocks. Once the file has a "\n", the lone "\r" is plain text: it stays in
    // values, does not let dashes close the block, and is not dropped as an empty line before the
    // body.
    const Case cases[] = {
        {"none", "# Title\n", FrontMatterBlock::Absent, "# Title\n", "{}"},
        {"simple", "---\ntitle: T\n---\nbody\n", FrontMatterBlock::Mapping, "body\n", R"({"title":"T"})"},
        {"leading empty lines", "\n\n---\na: 1\n---\n\n\nbody", FrontMatterBlock::Mapping, "body", R"({"a":1})"},
        {"leading blank is not removed", " \n---\na: 1\n---\nbody", FrontMatterBlock::Absent, " \n---\na: 1\n---\nbody",
         "{}"},
        {"never closed", "---\na: 1\nbody\n", FrontMatterBlock::Absent, "---\na: 1\nbody\n", "{}"},
        {"only a list", "---\n- a\n- b\n---\nbody", FrontMatterBlock::Unreadable, "body", "{}"},
        {"only a text", "---\njust words\n---\nbody", FrontMatterBlock::Unreadable, "body", "{}"},
        {"invalid yaml", "---\na: [1\n---\nbody", FrontMatterBlock::Unreadable, "body", "{}"},
        {"empty block", "---\n---\nbody", FrontMatterBlock::Unreadable, "body", "{}"},
        {"thematic break then later dashes", "---\nSome text\n\n--- more\nrest", FrontMatterBlock::Unreadable,
         " more\nrest", "{}"},
        {"closing line keeps its tail", "---\na: 1\n-----\nbody", FrontMatterBlock::Mapping, "--\nbody",
         R"({"a":1})"},
        {"opening line tail belongs to yaml", "---a: 1\n---\nbody", FrontMatterBlock::Mapping, "body", R"({"a":1})"},
        {"keys in byte order", "---\nb: 1\nB: 2\na: 3\n---\n", FrontMatterBlock::Mapping, "",
         R"({"B":2,"a":3,"b":1})"},
        {"byte-order mark before the block", "\xEF\xBB\xBF---\ntitle: T\n---\n\nbody", FrontMatterBlock::Mapping, "body",
         R"({"title":"T"})"},
        {"byte-order mark without a block", "\xEF\xBB\xBF# Title\n", FrontMatterBlock::Absent, "# Title\n", "{}"},
        {"CRLF values and body", "---\r\ntags: [a, b]\r\nn: 2\r\ntitle: Crane Notes\r\n---\r\n\r\nbody\r\n",
         FrontMatterBlock::Mapping, "body\r\n", R"({"n":2,"tags":["a","b"],"title":"Crane Notes"})"},
        {"CRLF empty lines before the block", "\r\n\r\n---\r\na: x\r\n---\r\nbody", FrontMatterBlock::Mapping, "body",
         R"({"a":"x"})"},
        {"CRLF nested values", "---\r\nmeta:\r\n  author: X\r\nlist:\r\n  - y\r\n---\r\nbody",
         FrontMatterBlock::Mapping, "body", R"({"list":["y"],"meta":{"author":"X"}})"},
        {"CR values and body", "---\rtitle: Mac\rtags: [a]\r---\rBody\r", FrontMatterBlock::Mapping, "Body\r",
         R"({"tags":["a"],"title":"Mac"})"},
        {"CR empty lines before the block", "\r\r---\ra: x\r---\r\rbody", FrontMatterBlock::Mapping, "body",
         R"({"a":"x"})"},
        {"CR nested values", "---\rmeta:\r  author: X\r---\rbody", FrontMatterBlock::Mapping, "body",
         R"({"meta":{"author":"X"}})"},
        {"CR closing line keeps its tail", "---\ra: 1\r-----\rbody", FrontMatterBlock::Mapping, "--\rbody",
         R"({"a":1})"},
        {"CR unreadable block", "---\ra: [1\r---\rbody", FrontMatterBlock::Unreadable, "body", "{}"},
        // A file with "\n": a lone "\r" is part of its line, as the YAML reader reads it.
        {"LF, a lone CR within a value", "---\ntitle: T6\nnote: a\rb\n---\n\nbody\n", FrontMatterBlock::Mapping, "body\n",
         R"({"note":"a\rb","title":"T6"})"},
        {"CRLF, a lone CR within a value and before a CRLF", "---\r\nnote: a\rb\r\nx: c\r\r\n---\r\nbody",
         FrontMatterBlock::Mapping, "body", R"({"note":"a\rb","x":"c\r"})"},
        {"LF, dashes after a lone CR do not close the block", "---\nnote: a\r---\n---\nbody", FrontMatterBlock::Mapping,
         "body", R"({"note":"a\r---"})"},
        {"LF, a lone CR after the closing line stays in the body", "---\na: 1\n---\n\rbody", FrontMatterBlock::Mapping,
         "\rbody", R"({"a":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrontMatter fm = parse_frontmatter(c.text);
        EXPECT_EQ(fm.block, c.block);
        EXPECT_EQ(fm.body, c.body);
        // dump() without arguments is compact and the object keeps its keys sorted, so "B" comes
        // before "a" in the expected text whatever the order in the YAML.
        EXPECT_EQ(fm.map.dump(), c.map);
    }
}

// Only a YAML string counts as a title, and it is taken as it is: blanks stay and '' is an empty
// title, not a missing one. Thus 2024 gives none, being a number, while "2024" in quotes does.
TEST(ParseFrontmatter, Title) {
    struct Case {
        const char* text;
        std::optional<std::string> title;
    };
    const Case cases[] = {
        {"---\ntitle: My Note\n---\n", "My Note"},
        {"---\ntitle: \"  spaced \"\n---\n", "  spaced "},
        {"---\ntitle: ''\n---\n", ""},
        {"---\ntitle: 2024\n---\n", std::nullopt},
        {"---\ntitle: [a]\n---\n", std::nullopt},
        {"---\ntitle: \"2024\"\n---\n", "2024"},
        {"---\n- title\n---\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_frontmatter(c.text).title, c.title);
    }
}

// A string is split at commas, its parts trimmed and the empty ones dropped. A list is taken item
// by item without such cleaning: " b " and "" stay, and items that are not strings are skipped.
// Other kinds give no tags.
TEST(FrontmatterTags, Forms) {
    struct Case {
        const char* yaml_value;  // JSON
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {R"(["a","b"])", {"a", "b"}},
        {R"("a, b")", {"a", "b"}},
        {R"("a,,b")", {"a", "b"}},
        {R"(" a ,\tb , ")", {"a", "b"}},
        {R"(["a", 1, " b ", "", null])", {"a", " b ", ""}},
        {"5", {}},
        {"null", {}},
        {R"({"a":"b"})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml_value);
        auto value = nlohmann::json::parse(c.yaml_value);
        EXPECT_EQ(frontmatter_tags(&value), c.want);
    }
    // A null pointer stands for a note without the key, and is not the same input as the JSON null
    // in the table.
    EXPECT_TRUE(frontmatter_tags(nullptr).empty());
}

// Nested mappings become dotted keys, lists become one property holding JSON text, and null or an
// empty mapping leaves no row. Of the eight top-level keys, "nothing" gives none and "meta" gives
// three, which makes nine rows.
TEST(FlattenProperty, EachKind) {
    FrontMatter fm = parse_frontmatter(
        "---\n"
        "title: 2024\n"
        "done: true\n"
        "rating: 4.5\n"
        "count: 0x10\n"
        "name: X\n"
        "aliases: [x, \"y \\\"q\\\"\"]\n"
        "meta:\n  author: X\n  rating: 4\n  inner: {deep: no}\n  empty: {}\n"
        "nothing: ~\n"
        "---\n");
    std::vector<ParsedProperty> props;
    for (const auto& [key, value] : fm.map.items()) flatten_property(props, key, value);
    struct Want {
        const char* key;
        const char* value;
        const char* type;
    };
    // In key order, since the map iterates sorted. 0x10 arrives as the number 16, while an
    // unquoted no stays a string and does not become a boolean.
    const Want want[] = {
        {"aliases", R"(["x","y \"q\""])", "array"},
        {"count", "16", "number"},
        {"done", "true", "boolean"},
        {"meta.author", "X", "string"},
        {"meta.inner.deep", "no", "string"},
        {"meta.rating", "4", "number"},
        {"name", "X", "string"},
        {"rating", "4.5", "number"},
        {"title", "2024", "number"},
    };
    // Must stop the test on a mismatch, because the loop indexes want by the size of props.
    ASSERT_EQ(props.size(), std::size(want));
    for (size_t i = 0; i < props.size(); ++i) {
        SCOPED_TRACE(want[i].key);
        EXPECT_EQ(props[i].key, want[i].key);
        EXPECT_EQ(props[i].value, want[i].value);
        EXPECT_EQ(props[i].value_type, want[i].type);
    }
}

}  // namespace
}  // namespace halvo
