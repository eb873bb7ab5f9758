// The front-matter editor keeps the bytes of what it does not set.
#include "notes/front_matter_editor.h"

#include <gtest/gtest.h>

#include "parser/frontmatter.h"

namespace halvo {
namespace {

using nlohmann::json;

TEST(FrontMatterEditorTest, EditsInPlace) {
    struct Case {
        const char* name;
        const char* original;
        std::vector<FrontMatterEdit> edits;
        const char* body;
        const char* want;
    };
    const Case cases[] = {
        {"comments, leading zeros, decimals and block scalars keep their bytes",
         "---\n# my note\ntitle: Old\nzip: 01234\nrating: 1.10\nabout: |\n  line one\n  line two\ntags: [a, b]  # mine\n---\n\nold body\n",
         {{"title", json("New")}}, "new body",
         "---\n# my note\ntitle: New\nzip: 01234\nrating: 1.10\nabout: |\n  line one\n  line two\ntags: [a, b]  # mine\n---\n\nnew body"},
        {"a key set to its own value keeps its spelling",
         "---\ntitle: \"Plan\"\ntype: idea\n---\n\nx", {{"title", json("Plan")}}, "y",
         "---\ntitle: \"Plan\"\ntype: idea\n---\n\ny"},
        {"a multi-line value is replaced whole, a new key goes last",
         "---\ntags:\n  - a\n  - b\n\nkeep: 1\n---\nbody", {{"tags", json::array({"c"})}, {"type", json("x")}}, "body",
         "---\ntags:\n  - c\n\nkeep: 1\ntype: x\n---\nbody"},
        {"sequence items at the key's own indentation belong to it",
         "---\ntags:\n- a\n- b\nz: 2\n---\n", {{"tags", std::nullopt}}, "b", "---\nz: 2\n---\n\nb"},
        {"removing the last key leaves no block", "---\ntype: x\n---\n\nbody", {{"type", std::nullopt}}, "body", "body"},
        {"no block: one is written", "just text\n", {{"title", json("T")}}, "just text", "---\ntitle: T\n---\n\njust text"},
        {"a block that is not a mapping is kept and the edits left out", "---\n- a\n- b\n---\n\nold",
         {{"title", json("T")}}, "new", "---\n- a\n- b\n---\n\nnew"},
        {"CRLF blocks stay CRLF", "---\r\ntitle: Old\r\nzip: 01\r\n---\r\n\r\nbody", {{"title", json("New")}}, "body",
         "---\r\ntitle: New\r\nzip: 01\r\n---\r\n\r\nbody"},
        {"a CRLF block is edited in place", "---\r\ntitle: Crane Notes\r\ntype: idea\r\n---\r\n\r\nold",
         {{"title", json("Crane Notes")}, {"type", json("bird")}}, "new\r\n",
         "---\r\ntitle: Crane Notes\r\ntype: bird\r\n---\r\n\r\nnew\r\n"},
        {"a CRLF note gets a CRLF block", "just text\r\n", {{"title", json("T")}}, "just text\r\n",
         "---\r\ntitle: T\r\n---\r\n\r\njust text\r\n"},
        {"a CR block is edited in place", "---\rtitle: Old\rtype: idea\r---\rold\r",
         {{"title", json("New")}, {"tags", json::array({"a"})}}, "new\r",
         "---\rtitle: New\rtype: idea\rtags:\r  - a\r---\rnew\r"},
        {"a CR block set to what it holds keeps every byte", "---\rtitle: Mac\r---\rBody\r", {{"title", json("Mac")}},
         "Body\r", "---\rtitle: Mac\r---\rBody\r"},
        {"a CR note gets a CR block", "just text\r", {{"title", json("T")}}, "just text\r",
         "---\rtitle: T\r---\r\rjust text\r"},
        {"a stray CR in an LF note leaves the block in LF", "Meeting\rnotes\nline two\n", {{"title", json("T")}},
         "Meeting\rnotes\nline two\n", "---\ntitle: T\n---\n\nMeeting\rnotes\nline two\n"},
        {"a lone CR within an LF value stays there", "---\ntitle: T6\nnote: a\rb\n---\n\nbody\n",
         {{"tags", json::array({"zz"})}}, "body\n", "---\ntitle: T6\nnote: a\rb\ntags:\n  - zz\n---\n\nbody\n"},
        {"a lone CR within CRLF values stays there", "---\r\ntitle: Old\r\nnote: a\rb\r\nx: c\r\r\n---\r\n\r\nbody\r\n",
         {{"title", json("New")}, {"type", json("idea")}}, "body\r\n",
         "---\r\ntitle: New\r\nnote: a\rb\r\nx: c\r\r\ntype: idea\r\n---\r\n\r\nbody\r\n"},
        {"a lone CR in a block that cannot be edited in place: kept, the edits left out",
         "---\n{title: Old, note: a\rb}\n---\n\nold\n", {{"title", json("New")}}, "new\n",
         "---\n{title: Old, note: a\rb}\n---\n\nnew\n"},
        {"an unreadable CR block keeps its bytes", "---\rtags: [a, b\r---\rbody\r", {}, "new\r",
         "---\rtags: [a, b\r---\rnew\r"},
        {"the byte-order mark stays first", "\xEF\xBB\xBF---\ntitle: Old\n---\n\nold", {{"title", json("New")}}, "new",
         "\xEF\xBB\xBF---\ntitle: New\n---\n\nnew"},
        {"the byte-order mark stays first when a block is added", "\xEF\xBB\xBFjust text\n", {{"title", json("T")}},
         "just text\n", "\xEF\xBB\xBF---\ntitle: T\n---\n\njust text\n"},
        {"a flow mapping with a key not edited is kept and the edits left out", "---\n{title: Old, b: 1}\n---\n",
         {{"title", json("New")}}, "x", "---\n{title: Old, b: 1}\n---\n\nx"},
        {"the line breaks before the body stay as they were", "---\ntitle: Old\n---\nold\n", {{"title", json("New")}},
         "new\n", "---\ntitle: New\n---\nnew\n"},
        {"nothing set keeps the whole text", "---\ntitle: Plan\n---\n\n\nbody line\n", {{"title", json("Plan")}},
         "body line\n", "---\ntitle: Plan\n---\n\n\nbody line\n"},
        {"an unreadable block keeps its break too", "---\ntitle: Plan\ntags: [a, b\n---\nbody\n", {}, "new\n",
         "---\ntitle: Plan\ntags: [a, b\n---\nnew\n"},
        {"quoted keys are found", "---\n\"title\": Old\nb: 1\n---\n", {{"title", json("New")}}, "x",
         "---\ntitle: New\nb: 1\n---\n\nx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edit_note_text(c.original, c.edits, c.body), c.want);
    }
}

// A block the edits cannot be made in by its own lines is written afresh only when it holds nothing
// else: written from its map, the values not edited would lose their spelling ("01234" reads as
// 1234), their comments and their order.
TEST(FrontMatterEditorTest, NeverRewritesValuesNotEdited) {
    const std::string kept_values = "zip: 01234, version: 1.10, on: yes, id: 0x1F, date: 2024-01-05, q: 'x'";
    const std::string flow = "---\n{title: Old, " + kept_values + "}  # mine\n---\n\nold\n";
    const std::string alias = "---\ntitle: &t Old\nsame: *t\nzip: 01234\nversion: 1.10\n---\n\nold\n";
    const std::string escaped_key = "---\n\"ti\\x74le\": Old\nzip: 01234\n# mine\nid: 0x1F\n---\n\nold\n";
    struct Case {
        const char* name;
        std::string original;
        std::vector<FrontMatterEdit> edits;
        std::string want;  // the body is always "new\n"
        bool want_left_out;
    };
    const Case cases[] = {
        {"a flow mapping with other keys", flow, {{"title", json("New")}},
         "---\n{title: Old, " + kept_values + "}  # mine\n---\n\nnew\n", true},
        {"a flow mapping, a key added", flow, {{"tags", json::array({"a"})}},
         "---\n{title: Old, " + kept_values + "}  # mine\n---\n\nnew\n", true},
        {"a changed value an alias names", alias, {{"title", json("New")}},
         "---\ntitle: &t Old\nsame: *t\nzip: 01234\nversion: 1.10\n---\n\nnew\n", true},
        {"a key spelled with an escape", escaped_key, {{"title", json("New")}},
         "---\n\"ti\\x74le\": Old\nzip: 01234\n# mine\nid: 0x1F\n---\n\nnew\n", true},
        {"a key in single quotes with a doubled quote", "---\n'it''s': Old\nversion: 1.10\n---\n\nold\n",
         {{"it's", json("New")}}, "---\n'it''s': Old\nversion: 1.10\n---\n\nnew\n", true},
        {"a CRLF flow mapping", "---\r\n{title: Old, zip: 01234}\r\n---\r\n\r\nold\r\n", {{"title", json("New")}},
         "---\r\n{title: Old, zip: 01234}\r\n---\r\n\r\nnew\n", true},
        {"the mark stays before a kept block", "\xEF\xBB\xBF---\n{title: Old, zip: 01234}\n---\n\nold\n",
         {{"title", json("New")}}, "\xEF\xBB\xBF---\n{title: Old, zip: 01234}\n---\n\nnew\n", true},
        {"a flow mapping holding only what is edited", "---\n{title: Old}\n---\n\nold\n",
         {{"title", json("New")}, {"tags", json::array({"a"})}}, "---\ntags:\n  - a\ntitle: New\n---\n\nnew\n", false},
        {"an alias whose values are all set", "---\ntitle: &t Old\nsame: *t\n---\n\nold\n",
         {{"title", json("New")}, {"same", json("New")}}, "---\ntitle: New\nsame: New\n---\n\nnew\n", false},
        {"a value set to what it holds keeps its spelling", "---\n{title: Old, zip: 01234}\n---\n\nold\n",
         {{"title", json("New")}, {"zip", json(1234)}}, "---\n{title: Old, zip: 01234}\n---\n\nnew\n", true},
        {"values that are already what is set", flow, {{"title", json("Old")}, {"zip", json(1234)}},
         "---\n{title: Old, " + kept_values + "}  # mine\n---\n\nnew\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edit_note_text(c.original, c.edits, "new\n"), c.want);
        EXPECT_EQ(bool(front_matter_edits_left_out(c.original, c.edits)), c.want_left_out);
    }
}

TEST(FrontMatterEditorTest, TheBlockAlwaysReadsBackAsTheEditedMap) {
    const char* original = "---\na: 1 # one\nb:\n  c: 2\n  d: [3]\nlist:\n  - x\n---\n";
    const std::vector<FrontMatterEdit> edits = {
        {"b", json{{"c", 5}}}, {"title", json("a: b \"quoted\"")}, {"list", std::nullopt}, {"new", json::array({"1", "#2"})}};
    std::string edited = edit_note_text(original, edits, "body");
    FrontMatter fm = parse_frontmatter(edited);
    EXPECT_EQ(fm.block, FrontMatterBlock::Mapping);
    EXPECT_EQ(fm.map, apply_front_matter_edits(parse_frontmatter(original).map, edits));
    EXPECT_NE(edited.find("a: 1 # one\n"), std::string::npos) << edited;
    EXPECT_EQ(fm.body, "body");
}

}  // namespace
}  // namespace halvo
