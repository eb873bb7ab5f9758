// The front-matter editor keeps the bytes of what it does not set.
#include "notes/front_matter_editor.h"

#include <gtest/gtest.h>

#include "parser/frontmatter.h"

namespace halvo {
namespace {

using nlohmann::json;

// Feeds whole notes to edit_note_text with a list of key edits and a new body, and checks what
// becomes of the block between the fences. The first test is a table that pins the exact text
// expected back, covering line endings, comments, quotes and commas. The second adds
// front_matter_edits_left_out, which tells whether a requested change was dropped to protect the
// rest of the block. The third goes round the other way: it parses the edited text and expects the
// same map that apply_front_matter_edits makes from the parsed original. The tests and their rows
// share no state, so rows can be added or moved freely.
TEST(FrontMatterEditorTest, EditsInPlace) {
    // Rows are filled by position, and original, body and want are all plain strings. Swapping two
    // of them still compiles and quietly tests something else, so keep this order when adding a
    // row.
    struct Case {
        const char* name;
        // The whole note, fences and old body included. It is read as a C string, so a row cannot
        // hold a NUL byte.
        const char* original;
        // A JSON value sets the key and std::nullopt removes it. Removing a key the block lacks
        // changes nothing: the "Chores" row removes type, which is not there, and expects no trace
        // of it. An empty list still replaces the body.
        std::vector<FrontMatterEdit> edits;
        // The new body without the line breaks that part it from the closing fence, since those
        // come from the original. "---\nold\n" with "new\n" gives "---\nnew\n", and two blank
        // lines stay two. Where nothing follows the closing fence, one blank line is put in, so
        // "x" ends up after "---\n\n".
        const char* body;
        // Compared byte for byte, so line endings, trailing spaces and the byte-order mark all
        // count. When adding a row with the mark, note that a hex escape takes in as many hex
        // digits as follow it: "\xBF" may stand before "---" or "just", but a body starting with a
        // letter from a to f would be swallowed into the escape.
        const char* want;
    };
    // New lines take the ending the block already uses, or the note's ending if there is no block.
    // In "---\rtitle: Old\r..." an added list becomes "tags:\r  - a\r", and "just text\r" gets a
    // block in CR. A CR counts as an ending only where the text is not in LF or CRLF:
    // "Meeting\rnotes\nline two\n" gets an LF block, and "note: a\rb\n" is one line whose value
    // holds a CR. Splitting there would cut the value in two. A block list written afresh is
    // indented by two spaces, while one that is there already keeps its own indentation and
    // quotes.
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
         "---\ntitle: &t Old\nsame: *t\nnote: a\rb\n---\n\nold\n", {{"title", json("New")}}, "new\n",
         "---\ntitle: &t Old\nsame: *t\nnote: a\rb\n---\n\nnew\n"},
        {"a lone CR within a flow mapping stays there", "---\n{title: Old, note: a\rb}\n---\n\nold\n",
         {{"title", json("New")}}, "new\n", "---\n{title: New, note: a\rb}\n---\n\nnew\n"},
        {"an unreadable CR block keeps its bytes", "---\rtags: [a, b\r---\rbody\r", {}, "new\r",
         "---\rtags: [a, b\r---\rnew\r"},
        {"the byte-order mark stays first", "\xEF\xBB\xBF---\ntitle: Old\n---\n\nold", {{"title", json("New")}}, "new",
         "\xEF\xBB\xBF---\ntitle: New\n---\n\nnew"},
        {"the byte-order mark stays first when a block is added", "\xEF\xBB\xBFjust text\n", {{"title", json("T")}},
         "just text\n", "\xEF\xBB\xBF---\ntitle: T\n---\n\njust text\n"},
        {"a flow mapping with a key not edited is edited in place", "---\n{title: Old, b: 1}\n---\n",
         {{"title", json("New")}}, "x", "---\n{title: New, b: 1}\n---\n\nx"},
        {"the line breaks before the body stay as they were", "---\ntitle: Old\n---\nold\n", {{"title", json("New")}},
         "new\n", "---\ntitle: New\n---\nnew\n"},
        {"nothing set keeps the whole text", "---\ntitle: Plan\n---\n\n\nbody line\n", {{"title", json("Plan")}},
         "body line\n", "---\ntitle: Plan\n---\n\n\nbody line\n"},
        {"an unreadable block keeps its break too", "---\ntitle: Plan\ntags: [a, b\n---\nbody\n", {}, "new\n",
         "---\ntitle: Plan\ntags: [a, b\n---\nnew\n"},
        {"quoted keys are found and keep their spelling", "---\n\"title\": Old\nb: 1\n---\n", {{"title", json("New")}},
         "x", "---\n\"title\": New\nb: 1\n---\n\nx"},
        // Lists as people write them: what stays keeps its line, comments and blank lines included.
        {"an item commented out at the left edge stays between the items",
         "---\ntitle: Chores\ntags:\n- home\n# - garden (paused)\n- errands\n---\n\nold\n",
         {{"title", json("Chores")}, {"type", std::nullopt}, {"tags", json::array({"home", "errands", "shopping"})}},
         "new\n", "---\ntitle: Chores\ntags:\n- home\n# - garden (paused)\n- errands\n- shopping\n---\n\nnew\n"},
        {"an item removed from between blank lines and comments",
         "---\ntags:\n  - a  # first\n\n  - b\n  # c is next\n  - c\n# after the list\nz: 1\n---\n",
         {{"tags", json::array({"a", "c"})}}, "x",
         "---\ntags:\n  - a  # first\n\n  # c is next\n  - c\n# after the list\nz: 1\n---\n\nx"},
        {"items added first and in between, in the list's own quotes",
         "---\ntags:\n    - \"b\"\n    # -- \n    - \"d\"\n---\n", {{"tags", json::array({"a", "b", "c", "d"})}}, "x",
         "---\ntags:\n    - \"a\"\n    - \"b\"\n    - \"c\"\n    # -- \n    - \"d\"\n---\n\nx"},
        {"a CRLF list with a comment line takes CRLF items", "---\r\ntags:\r\n- a\r\n# x\r\n- b\r\n---\r\n\r\nold",
         {{"tags", json::array({"a", "b", "c"})}}, "new", "---\r\ntags:\r\n- a\r\n# x\r\n- b\r\n- c\r\n---\r\n\r\nnew"},
        {"a comment after a flow list stays", "---\ntags: [travel, family]   # keep short\n---\n",
         {{"tags", json::array({"travel", "family", "beach"})}}, "x",
         "---\ntags: [travel, family, beach]   # keep short\n---\n\nx"},
        {"a flow list keeps its spelling and spacing", "---\ntags: [ 'a',\"b\" ,c ] # x\n---\n",
         {{"tags", json::array({"b", "new, tag", "c"})}}, "x", "---\ntags: [ \"b\",\"new, tag\" ,c ] # x\n---\n\nx"},
        {"a flow list over two lines", "---\ntags: [a,\n  b]  # two\nz: 01\n---\n", {{"tags", json::array({"b", "c"})}},
         "x", "---\ntags: [\n  b,\n  c]  # two\nz: 01\n---\n\nx"},
        {"a comment inside a flow list stays when an item is added", "---\ntags: [a,  # first\n  b]\n---\n",
         {{"tags", json::array({"a", "b", "c"})}}, "x", "---\ntags: [a,  # first\n  b, c]\n---\n\nx"},
        {"the items of a flow list of lines: one removed, one added between, one after a comment",
         "---\ntags: [\n  a,  # first\n\n  b,\n  # c next\n  c  # last\n  ]\nz: 1\n---\n",
         {{"tags", json::array({"a", "x", "c", "d"})}}, "x",
         "---\ntags: [\n  a, x,  # first\n\n  # c next\n  c,  # last\n  d\n  ]\nz: 1\n---\n\nx"},
        {"a flow list of lines losing its last items keeps the comment of the first",
         "---\ntitle: T\ntags: [a,  # first\n  b,\n  c]\n---\n", {{"tags", json::array({"a"})}}, "x",
         "---\ntitle: T\ntags: [a  # first\n  ]\n---\n\nx"},
        {"a flow list whose commas lead its lines loses its first item with the comma after it",
         "---\ntags: [a\n  , b]\n---\n", {{"tags", json::array({"b"})}}, "x", "---\ntags: [b]\n---\n\nx"},
        // Lists laid out with their commas first, closed at the margin, holding a "#" that starts no comment.
        {"an item removed from between items whose commas lead their lines",
         "---\ntitle: Words\ntags: [ \"yes\"\n  , maybe\n  , \"no\"\n  ]\n---\n", {{"tags", json::array({"yes", "no"})}},
         "x", "---\ntitle: Words\ntags: [ \"yes\"\n  , \"no\"\n  ]\n---\n\nx"},
        {"the first and the last items removed from a list whose commas lead their lines",
         "---\ntags: [ \"yes\"\n  , maybe  # why\n  , later\n  , \"no\"\n  ]\n---\n",
         {{"tags", json::array({"maybe", "later"})}}, "x", "---\ntags: [ maybe  # why\n  , later\n  ]\n---\n\nx"},
        {"items added to a list whose commas lead their lines, each on a line of its own",
         "---\ntags: [ a  # first\n  , b\n  ]\n---\n", {{"tags", json::array({"a", "on", "b", "2024-01-01"})}}, "x",
         "---\ntags: [ a  # first\n  , \"on\"\n  , b\n  , \"2024-01-01\"\n  ]\n---\n\nx"},
        {"an item holding a \"#\" that starts no comment, in a list whose commas lead",
         "---\n{title: Langs, tags: [ rust\n  , C#\n  , go\n  ]}\n---\n", {{"tags", json::array({"C#", "go"})}}, "x",
         "---\n{title: Langs, tags: [ C#\n  , go\n  ]}\n---\n\nx"},
        {"a list closed at the margin takes an item",
         "---\ntitle: Trip\ntags: [\n  travel,\n  family\n]\n---\n", {{"tags", json::array({"travel", "family", "weekend"})}},
         "x", "---\ntitle: Trip\ntags: [\n  travel,\n  family,\n  weekend\n]\n---\n\nx"},
        {"a list closed at the margin gives one up",
         "---\ntitle: Trip\ntags: [\n  travel,\n  family\n]\nz: 1\n---\n", {{"tags", json::array({"travel"})}}, "x",
         "---\ntitle: Trip\ntags: [\n  travel\n]\nz: 1\n---\n\nx"},
        {"a list with its items and bracket at the margin, over CRLF",
         "---\r\ntags: [\r\ntravel,\r\nfamily,\r\n]\r\n---\r\n", {{"tags", json::array({"family", "C#"})}}, "x",
         "---\r\ntags: [\r\nfamily,\r\nC#,\r\n]\r\n---\r\n\r\nx"},
        {"a flow list in a flow mapping keeps its comments",
         "---\n{\n  tags: [a,  # first\n    b],\n  title: T\n}\n---\n",
         {{"tags", json::array({"b", "c"})}}, "x", "---\n{\n  tags: [  # first\n    b, c],\n  title: T\n}\n---\n\nx"},
        {"a comment after a scalar stays", "---\ntitle: 'Old'  # shown\ntype: idea # kind\n---\n",
         {{"title", json("New")}, {"type", json("note")}}, "x", "---\ntitle: New  # shown\ntype: note # kind\n---\n\nx"},
        {"a scalar that becomes a list keeps its comment on the key",
         "---\ntags: work  # one for now\nz: 0x1F\n---\n", {{"tags", json::array({"work", "home"})}}, "x",
         "---\ntags:  # one for now\n  - work\n  - home\nz: 0x1F\n---\n\nx"},
        // One flow mapping for the whole block.
        {"a flow mapping written like JSON stays so",
         "---\n{\"title\": \"Reading\", \"tags\": [\"books\"], \"rating\": 05}\n---\n\nold\n",
         {{"title", json("Reading")}, {"type", json("list")}, {"tags", json::array({"books", "novels"})}}, "new\n",
         "---\n{\"title\": \"Reading\", \"tags\": [\"books\", \"novels\"], \"rating\": 05, \"type\": \"list\"}\n---\n\nnew\n"},
        {"a flow mapping over lines with comments, an entry removed and one added",
         "---\n# mine\n{\n  title: Old,  # shown\n  type: idea,\n  zip: 01234\n}  # end\n---\n",
         {{"type", std::nullopt}, {"tags", json::array({"a: b"})}}, "x",
         "---\n# mine\n{\n  title: Old,  # shown\n  zip: 01234,\n  tags: [\"a: b\"]\n}  # end\n---\n\nx"},
        // Only the entry edited and the comma it needs change: the comments of the others stay where they are.
        {"the last entry of a flow mapping removed, the comment of the one before it kept",
         "---\n{\n  title: A1,  # the title\n  tags: [a]\n}\n---\n", {{"tags", std::nullopt}}, "x",
         "---\n{\n  title: A1  # the title\n}\n---\n\nx"},
        {"an entry added after a last entry with a comment goes on a line of its own",
         "---\n{\n  title: A1,\n  type: x  # the kind\n}\n---\n", {{"tags", json::array({"a"})}}, "x",
         "---\n{\n  title: A1,\n  type: x,  # the kind\n  tags: [a]\n}\n---\n\nx"},
        {"an entry added after the one entry of a one-line mapping with a comment",
         "---\n{title: A1  # the title\n}\n---\n", {{"type", json("x")}}, "x",
         "---\n{title: A1,  # the title\n  type: x\n}\n---\n\nx"},
        {"an entry on a line of its own goes with the comment after it",
         "---\n{\n  type: x,  # the kind\n  title: T\n}\n---\n", {{"type", std::nullopt}}, "x",
         "---\n{\n  title: T\n}\n---\n\nx"},
        {"a comment line between entries stays when the entry before it is removed",
         "---\n{\n  type: x,\n  # the tags\n  tags: [a],\n  title: T\n}\n---\n", {{"type", std::nullopt}}, "x",
         "---\n{\n  # the tags\n  tags: [a],\n  title: T\n}\n---\n\nx"},
        {"the last entry of a flow mapping removed", "---\r\n{title: Old, type: idea}\r\n---\r\n",
         {{"type", std::nullopt}}, "x", "---\r\n{title: Old}\r\n---\r\n\r\nx"},
        {"an empty flow mapping takes an entry", "---\n{}  # none yet\n---\n", {{"title", json("T")}}, "x",
         "---\n{title: T}  # none yet\n---\n\nx"},
    };
    // Several rows turn on a "#" comment running to the end of its line. Cutting "[a,  # first\n
    // b,\n  c]" down to a must give "[a  # first\n  ]": the comma before the comment goes, but the
    // bracket has to stay on the next line or it would become part of the comment. For the same
    // reason an entry added after "type: x  # the kind" puts its comma before the comment and
    // itself on a new line. In "C#" no space comes before the "#", so it starts no comment and
    // needs no quotes.
    for (const auto& c : cases) {
        // Names the row in the failure output. The trace ends with each turn of the loop, and
        // EXPECT_EQ does not stop the test, so one run reports all the rows that fail.
        SCOPED_TRACE(c.name);
        // Take "[ 'a',\"b\" ,c ]" set to b, "new, tag" and c. The first item goes with its comma,
        // b and c keep their own spelling and spacing, and the new item lands between them, giving
        // "[ \"b\",\"new, tag\" ,c ]". It needs quotes because its comma would otherwise split it
        // into two items. In the same way "on", "2024-01-01" and "a: b" are written in quotes, as
        // a YAML reader may take them bare for a boolean, a date and a mapping.
        EXPECT_EQ(edit_note_text(c.original, c.edits, c.body), c.want);
    }
}

// A block the edits cannot be made in by its own lines (a value an alias names) is written afresh
// only when it holds nothing else: written from its map, the values not edited would lose their
// spelling ("01234" reads as 1234), their comments and their order. Flow mappings and quoted keys
// take the edits in their own bytes.
TEST(FrontMatterEditorTest, NeverRewritesValuesNotEdited) {
    // Values whose spelling is lost once they are parsed and written again: 1.10 as a number is
    // 1.1, and 0x1F is 31. If the block were rebuilt from its map instead of edited in place, the
    // comparison would show it.
    const std::string kept_values = "zip: 01234, version: 1.10, on: yes, id: 0x1F, date: 2024-01-05, q: 'x'";
    // The title comes first, so an added key must land at the far end, after q: 'x' and before the
    // brace, with the comment behind the brace untouched.
    const std::string flow = "---\n{title: Old, " + kept_values + "}  # mine\n---\n\nold\n";
    // Here *t repeats whatever &t marks. Writing a new title over the old one would either change
    // what same reads as or leave *t pointing at nothing, so this edit cannot be made in the
    // title's line alone.
    const std::string alias = "---\ntitle: &t Old\nsame: *t\nzip: 01234\nversion: 1.10\n---\n\nold\n";
    // The doubled backslash puts the four characters \x74 into the note itself. In a double-quoted
    // YAML key they stand for "t", so the key reads as title and an edit of title has to find it,
    // yet the key must keep its escaped spelling in the result.
    const std::string escaped_key = "---\n\"ti\\x74le\": Old\nzip: 01234\n# mine\nid: 0x1F\n---\n\nold\n";
    struct Case {
        const char* name;
        // A std::string rather than a pointer, because some rows are joined together from
        // kept_values. A pointer into such a temporary would dangle once the table is built.
        std::string original;
        std::vector<FrontMatterEdit> edits;
        std::string want;  // the body is always "new\n"
        // True when a requested change was not made, which is not the same as the block being
        // unchanged. Setting title to "Old" and zip to 1234 in the flow mapping also leaves the
        // block as it was, but there the block already holds what was asked, so the flag is false.
        // The edits are dropped together, and the new body is still written.
        bool want_left_out;
    };
    // Rows to compare with each other: with zip beside the alias the block is kept, but when title
    // and same are both set nothing else is at stake and it is written afresh without the anchor.
    // Removing the last key normally removes the block, but here "# mine" would be lost with it,
    // so the block stays and the flag is set. In "[a  # first\n  , b]" the item and its comma go
    // while the comment stays, and b remains on the second line, since moving it up would put it
    // inside the comment.
    const Case cases[] = {
        {"a flow mapping with other keys", flow, {{"title", json("New")}},
         "---\n{title: New, " + kept_values + "}  # mine\n---\n\nnew\n", false},
        {"a flow mapping, a key added", flow, {{"tags", json::array({"a"})}},
         "---\n{title: Old, " + kept_values + ", tags: [a]}  # mine\n---\n\nnew\n", false},
        {"a changed value an alias names", alias, {{"title", json("New")}},
         "---\ntitle: &t Old\nsame: *t\nzip: 01234\nversion: 1.10\n---\n\nnew\n", true},
        {"a list an alias names", "---\ntags: &t [a]\nsame: *t\nzip: 01234\n---\n\nold\n",
         {{"tags", json::array({"a", "b"})}}, "---\ntags: &t [a]\nsame: *t\nzip: 01234\n---\n\nnew\n", true},
        {"a key spelled with an escape", escaped_key, {{"title", json("New")}},
         "---\n\"ti\\x74le\": New\nzip: 01234\n# mine\nid: 0x1F\n---\n\nnew\n", false},
        {"a key in single quotes with a doubled quote", "---\n'it''s': Old\nversion: 1.10\n---\n\nold\n",
         {{"it's", json("New")}}, "---\n'it''s': New\nversion: 1.10\n---\n\nnew\n", false},
        {"a CRLF flow mapping", "---\r\n{title: Old, zip: 01234}\r\n---\r\n\r\nold\r\n", {{"title", json("New")}},
         "---\r\n{title: New, zip: 01234}\r\n---\r\n\r\nnew\n", false},
        {"the mark stays before a kept block", "\xEF\xBB\xBF---\ntitle: &t Old\nsame: *t\nzip: 01234\n---\n\nold\n",
         {{"title", json("New")}}, "\xEF\xBB\xBF---\ntitle: &t Old\nsame: *t\nzip: 01234\n---\n\nnew\n", true},
        {"a flow mapping holding only what is edited", "---\n{title: Old}\n---\n\nold\n",
         {{"title", json("New")}, {"tags", json::array({"a"})}}, "---\n{title: New, tags: [a]}\n---\n\nnew\n", false},
        {"an alias whose values are all set", "---\ntitle: &t Old\nsame: *t\n---\n\nold\n",
         {{"title", json("New")}, {"same", json("New")}}, "---\ntitle: New\nsame: New\n---\n\nnew\n", false},
        {"a value set to what it holds keeps its spelling", "---\n{title: Old, zip: 01234}\n---\n\nold\n",
         {{"title", json("New")}, {"zip", json(1234)}}, "---\n{title: New, zip: 01234}\n---\n\nnew\n", false},
        {"a value set to what it holds, in a block that cannot be edited in place",
         "---\ntitle: &t Old\nsame: *t\nzip: 01234\n---\n\nold\n", {{"title", json("New")}, {"zip", json(1234)}},
         "---\ntitle: &t Old\nsame: *t\nzip: 01234\n---\n\nnew\n", true},
        {"the last key removed from a block with a comment", "---\n# mine\ntags: [a]\n---\n\nold\n",
         {{"tags", std::nullopt}}, "---\n# mine\ntags: [a]\n---\n\nnew\n", true},
        {"a flow-list item whose comma is after a comment on the next line",
         "---\ntitle: Old\ntags: [a  # first\n  , b]\n---\n\nold\n", {{"tags", json::array({"b"})}},
         "---\ntitle: Old\ntags: [  # first\n  b]\n---\n\nnew\n", false},
        {"a flow-list item whose comma is after a comment, in a flow mapping",
         "---\n{title: Old, tags: [a  # first\n  , b]}\n---\n\nold\n", {{"tags", json::array({"b"})}},
         "---\n{title: Old, tags: [  # first\n  b]}\n---\n\nnew\n", false},
        {"values that are already what is set", flow, {{"title", json("Old")}, {"zip", json(1234)}},
         "---\n{title: Old, " + kept_values + "}  # mine\n---\n\nnew\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The body is passed with a plain LF even to the CRLF rows and is expected back
        // unconverted: "---\r\n\r\n" is followed by "new\n". Only the block and the breaks after
        // it follow the note's line endings.
        EXPECT_EQ(edit_note_text(c.original, c.edits, "new\n"), c.want);
        // Asked separately because the returned text does not say whether an edit was dropped. It
        // takes the same original and edits but no body, so the answer rests on the block alone.
        // The explicit conversion compares the result as a plain true or false.
        EXPECT_EQ(bool(front_matter_edits_left_out(c.original, c.edits)), c.want_left_out);
    }
}

// Two routes must meet: editing the text and then parsing it, or parsing it and then editing the
// map. A difference means that a value was written in a form that reads back as something else.
TEST(FrontMatterEditorTest, TheBlockAlwaysReadsBackAsTheEditedMap) {
    const char* original = "---\na: 1 # one\nb:\n  c: 2\n  d: [3]\nlist:\n  - x\n---\n";
    // The values are chosen to break if written bare. The title holds ": " and quotes, "1" would
    // read as a number, and "#2" would start a comment and leave its item empty. The braces around
    // "c" and 5 make a JSON object, as a list of pairs that start with a string does, so b is set
    // to a mapping without d.
    const std::vector<FrontMatterEdit> edits = {
        {"b", json{{"c", 5}}}, {"title", json("a: b \"quoted\"")}, {"list", std::nullopt}, {"new", json::array({"1", "#2"})}};
    std::string edited = edit_note_text(original, edits, "body");
    FrontMatter fm = parse_frontmatter(edited);
    // Checked before the map, so that a failure shows first whether the result still reads as a
    // mapping at all.
    EXPECT_EQ(fm.block, FrontMatterBlock::Mapping);
    // Types count here as well as text: a "1" that came back as the number 1 would not compare
    // equal to the string.
    EXPECT_EQ(fm.map, apply_front_matter_edits(parse_frontmatter(original).map, edits));
    // A parsed map holds no comments, so the line that was not edited is looked for in the text
    // itself. The edited note is printed on failure.
    EXPECT_NE(edited.find("a: 1 # one\n"), std::string::npos) << edited;
    // The original ends at its closing fence, so a blank line is put before the body. The parser
    // must not count that line as part of the body.
    EXPECT_EQ(fm.body, "body");
}

}  // namespace
}  // namespace halvo
