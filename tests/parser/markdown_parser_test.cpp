/*
 * Runs whole notes through parse_markdown and checks both results: the block tree with its links
 * and properties, and the text written back. In the managed layout that text gains an id comment
 * on each block but code, and these tests pin where it goes and that all other bytes survive;
 * outside it the text stays as it came. Ids pass through a SetBlockIdClaims, which makes them
 * unique across the notes that share it. Since fresh ids are random, expected texts are put
 * together from the ids the parser returned.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "core/regex.h"
#include "core/sha256.h"
#include "parser/blocks.h"
#include "parser/note_lines.h"

namespace halvo {
namespace {

// Several expectations hang on this path: the fallback title "Test Note" comes from its stem, and
// page ids outside the managed layout are hashed from it.
constexpr const char* k_path = "/vault/notes/test-note.md";

// The claims live for one call, so two calls never compete for an id; tests about taken ids build
// their own claims and call parse_markdown themselves.
ParsedNote parse(std::string_view content, bool managed = true) {
    SetBlockIdClaims claims;
    return parse_markdown(k_path, content, std::nullopt, claims, managed);
}

// The content blocks only, without the page block.
std::vector<ParsedBlock> content_blocks(const ParsedNote& note) {
    // Relies on the page block being there: on an empty list, begin() + 1 would be out of range.
    return {note.blocks.begin() + 1, note.blocks.end()};
}

// The position counts content blocks from 0, so the page block is skipped by the + 1. at() throws
// when the block is missing instead of reading past the end.
std::string id_of(const ParsedNote& note, size_t position) { return note.blocks.at(position + 1).id; }

TEST(ParseMarkdown, EmptyNoteHasOnlyThePageBlock) {
    ParsedNote note = parse("");
    ASSERT_EQ(note.blocks.size(), 1u);
    const ParsedBlock& page = note.blocks[0];
    EXPECT_EQ(page.key, "page");
    EXPECT_EQ(page.block_type, "page");
    EXPECT_EQ(page.content, "Test Note");
    EXPECT_EQ(page.position, 0u);
    EXPECT_FALSE(page.parent);
    EXPECT_EQ(note.title, "Test Note");
    EXPECT_EQ(note.file_path, k_path);
    EXPECT_TRUE(note.links.empty());
    EXPECT_EQ(note.text, "");
}

// The parent is the nearest earlier block of smaller depth, whatever its type. A list item takes
// its depth from its own indentation, so "- Idea" has depth 1 and no parent though it stands under
// a heading. "## Quotes" at depth 2 then looks back past "- Detail" and lands on "- Idea", which
// is tmp_2, and not on "# Book".
TEST(ParseMarkdown, OutlineParentsAndDepths) {
    ParsedNote note = parse("# Book\n## Notes\n- Idea\n  - Detail\n## Quotes\n");
    auto blocks = content_blocks(note);
    ASSERT_EQ(blocks.size(), 5u);
    struct Want {
        const char* content;
        const char* type;
        std::optional<std::string> parent;
        size_t depth;
    };
    const Want want[] = {
        {"# Book", "heading", std::nullopt, 1},   {"## Notes", "heading", "tmp_0", 2},
        {"- Idea", "list-item", std::nullopt, 1}, {"- Detail", "list-item", "tmp_2", 2},
        {"## Quotes", "heading", "tmp_2", 2},
    };
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(want[i].content);
        EXPECT_EQ(blocks[i].content, want[i].content);
        EXPECT_EQ(blocks[i].block_type, want[i].type);
        EXPECT_EQ(blocks[i].parent, want[i].parent);
        EXPECT_EQ(blocks[i].depth, want[i].depth);
        EXPECT_EQ(blocks[i].key, "tmp_" + std::to_string(i));
        EXPECT_EQ(blocks[i].position, i);
    }
}

// The depth is the count of leading bytes halved, rounded down, plus one: 0 and 1 give 1, 2 and 3
// give 2, 4 gives 3. A tab is a single byte and so gives 1.
TEST(ParseMarkdown, ListLevelsFromIndentationBytes) {
    ParsedNote note = parse("- a\n - b\n  - c\n   - d\n    - e\n\t- f\n");
    const size_t want[] = {1, 1, 2, 2, 3, 1};
    auto blocks = content_blocks(note);
    ASSERT_EQ(blocks.size(), std::size(want));
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].depth, want[i]) << blocks[i].content;
}

TEST(ParseMarkdown, WhichLinesFormWhichBlock) {
    struct Case {
        const char* name;
        const char* body;
        std::vector<std::string> types;
        std::vector<std::string> contents;
    };
    // A paragraph runs until an empty line or a line that opens a heading, list item, quote or
    // fence. A thematic break is not among these, so "---" after text joins the paragraph.
    // Contents are trimmed as a whole, not per line: the indented fence loses the blanks before
    // its first line while the lines inside keep theirs.
    const Case cases[] = {
        {"seven hashes and glued hash are paragraphs", "####### word\n\n#word",
         {"paragraph", "paragraph"}, {"####### word", "#word"}},
        {"thematic breaks make no block", "***\n\n---\n\n___", {}, {}},
        {"spaced asterisks are a list item", "* * *", {"list-item"}, {"* * *"}},
        {"a marker alone is no list item", "- \n", {"paragraph"}, {"-"}},
        {"dashes after a paragraph line join it", "Para line\n---", {"paragraph"}, {"Para line\n---"}},
        {"paragraph ends at a heading, list, quote or fence", "a\nb\n# H\nc\n- l\nd\n> q\ne\n```\nx\n```",
         {"paragraph", "heading", "paragraph", "list-item", "paragraph", "blockquote", "paragraph", "code"},
         {"a\nb", "# H", "c", "- l", "d", "> q", "e", "```\nx\n```"}},
        {"blockquote runs over quote lines only", "> a\n  > b\nc", {"blockquote", "paragraph"}, {"> a\n  > b", "c"}},
        {"unclosed fence takes the rest", "```js\nlet a;\n\n# not a heading", {"code"},
         {"```js\nlet a;\n\n# not a heading"}},
        {"indented fence", "  ```\n  code\n  ```\nafter", {"code", "paragraph"}, {"```\n  code\n  ```", "after"}},
        {"tilde fence", "a\n~~~\nx\n\n# not a heading\n~~~\nafter", {"paragraph", "code", "paragraph"},
         {"a", "~~~\nx\n\n# not a heading\n~~~", "after"}},
        {"a fence ends only at its own kind", "~~~md\n```\ncode\n```\n~~~\n```\n~~~\n```",
         {"code", "code"}, {"~~~md\n```\ncode\n```\n~~~", "```\n~~~\n```"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedNote note = parse(c.body);
        std::vector<std::string> types, contents;
        for (const auto& b : content_blocks(note)) {
            types.push_back(b.block_type);
            contents.push_back(b.content);
        }
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(contents, c.contents);
    }
}

// The comment belongs at the end of the block's last line, after one space. Wherever it stood
// before, it is taken out first, and a line that held nothing else disappears with it.
TEST(ParseMarkdown, RewritesIdCommentsIntoCanonicalPlace) {
    struct Case {
        const char* name;
        const char* body;
        const char* want;
    };
    // The last two rows need a line of their own for the comment. Put after a bare "-" it would
    // make "- <!-- ...", a list item, and after a bare "#" a heading, so the next pass would see
    // another block. The added line takes the ending of the file, "\r\n" in the last row.
    const Case cases[] = {
        {"comment in the middle of a heading", "# Title <!-- id:blk_a1 --> more\n",
         "# Title more <!-- id:blk_a1 -->\n"},
        {"comment without blanks", "- item<!--id:blk_b2-->\n", "- item <!-- id:blk_b2 -->\n"},
        {"comment on an earlier paragraph line", "first <!-- id:blk_c3 -->\nsecond\n",
         "first\nsecond <!-- id:blk_c3 -->\n"},
        {"comment alone on a line inside a paragraph", "first\n<!-- id:blk_d4 -->\nsecond\n",
         "first\nsecond <!-- id:blk_d4 -->\n"},
        {"id line trimmed, other lines keep a hard break", "hard  \nbreak  \n", nullptr},
        {"blank and rule lines stay byte for byte", "  \t\n***  \n", "  \t\n***  \n"},
        {"bare list marker ending a paragraph", "Some text <!-- id:blk_m1 -->\n-\n",
         "Some text\n-\n <!-- id:blk_m1 -->\n"},
        {"bare hash as a paragraph", "#<!-- id:blk_m2 -->\r\n", "#\r\n <!-- id:blk_m2 -->\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedNote note = parse(c.body);
        if (c.want) {
            EXPECT_EQ(note.text, c.want);
        } else {
            // This block had no id, so the expected text can only be built from the one that was
            // drawn. The line with the comment loses its trailing blanks; the hard break on the
            // line above keeps them.
            EXPECT_EQ(note.text, "hard  \nbreak <!-- id:" + id_of(note, 0) + " -->\n");
        }
    }
}

// Blocks claim their ids from top to bottom, so the first one keeps the shared id and the copy
// gets a new one, as after a copied paragraph.
TEST(ParseMarkdown, DuplicateIdCommentIsReplacedInTheSecondBlock) {
    ParsedNote note = parse("one <!-- id:blk_same -->\n\ntwo <!-- id:blk_same -->\n");
    EXPECT_EQ(id_of(note, 0), "blk_same");
    std::string second = id_of(note, 1);
    EXPECT_NE(second, "blk_same");
    EXPECT_EQ(note.text, "one <!-- id:blk_same -->\n\ntwo <!-- id:" + second + " -->\n");
}

TEST(ParseMarkdown, IdsUsedByOtherPagesAreReplaced) {
    // Seeded claims stand for ids that other notes already hold.
    SetBlockIdClaims claims({"blk_elsewhere"});
    ParsedNote note = parse_markdown(k_path, "a <!-- id:blk_elsewhere -->\n\nb <!-- id:blk_free -->\n", std::nullopt,
                                     claims, true);
    EXPECT_NE(id_of(note, 0), "blk_elsewhere");
    EXPECT_EQ(id_of(note, 1), "blk_free");
    EXPECT_TRUE(claims.used().contains(id_of(note, 0)));
}

// Both comments leave the text and one is written back, so the id that lost is gone for good.
TEST(ParseMarkdown, PageIdCommentInABlockWins) {
    ParsedNote note = parse("text <!-- id:blk_b --> <!-- id:pg_p -->\n");
    EXPECT_EQ(id_of(note, 0), "pg_p");
    EXPECT_EQ(note.text, "text <!-- id:pg_p -->\n");
}

TEST(ParseMarkdown, CodeBlocksKeepEveryByte) {
    // The trailing blanks and the tab are part of the test: the text must keep them, while the
    // block's content is trimmed at its end and loses the two blanks after the closing fence.
    const std::string code = "```sh  \n  echo hi   \n# not <!-- id:blk_code -->\t\n```  \n";
    ParsedNote note = parse(code + "after\n");
    auto blocks = content_blocks(note);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].block_type, "code");
    // The comment is code, so it must not name the block. The block still has an id in memory, but
    // none is written to the file.
    EXPECT_NE(blocks[0].id, "blk_code");
    EXPECT_EQ(blocks[0].content, "```sh  \n  echo hi   \n# not <!-- id:blk_code -->\t\n```");
    EXPECT_EQ(note.text, code + "after <!-- id:" + blocks[1].id + " -->\n");
    // The id comment inside the code block belongs to nobody: a later block may claim it.
    ParsedNote claimed = parse(code + "after <!-- id:blk_code -->\n");
    EXPECT_EQ(id_of(claimed, 1), "blk_code");
}

// A tilde block read as plain lines got an id onto its closing line, which then no longer closed
// it, and ids inside its code.
TEST(ParseMarkdown, TildeFencedCodeGetsNoIdComments) {
    const std::string code = "~~~\nplain line\n\n- not a list item\n~~~\n";
    ParsedNote note = parse(code + "after\n");
    auto blocks = content_blocks(note);
    // Two blocks show that neither the empty line nor the "- " line inside the fence started a
    // block of its own.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].block_type, "code");
    EXPECT_EQ(note.text, code + "after <!-- id:" + blocks[1].id + " -->\n");
}

// The fence is never closed, so the block runs to the end of the text. Links are scanned in code
// as elsewhere, which makes "#include" at a line start a tag.
TEST(ParseMarkdown, CodeBlockTagsAreStillLinks) {
    ParsedNote note = parse("```c\n#include <stdio.h>\n");
    ASSERT_EQ(note.links.size(), 1u);
    EXPECT_EQ(note.links[0].target, "include");
    EXPECT_EQ(note.links[0].source, "tmp_0");
}

TEST(ParseMarkdown, LinksComeFrontMatterFirstThenPerBlock) {
    ParsedNote note = parse("---\ntags: [x, y]\n---\n#t ((r1)) [[W]]\n\n- [[A|alias]] #u\n");
    struct Want {
        const char* target;
        const char* type;
        const char* source;
        size_t position;
    };
    // Front matter tags belong to the page and have no place in the body, so their position is 0.
    // The others are offsets into the content of their own block: "#u" in the second block is
    // reported at 13, the blank before its hash.
    const Want want[] = {{"x", "tag", "page", 0},         {"y", "tag", "page", 0},
                         {"W", "wiki-link", "tmp_0", 10},  {"r1", "block-ref", "tmp_0", 3},
                         {"t", "tag", "tmp_0", 0},         {"A", "wiki-link", "tmp_1", 2},
                         {"u", "tag", "tmp_1", 13}};
    ASSERT_EQ(note.links.size(), std::size(want));
    for (size_t i = 0; i < note.links.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(note.links[i].target, want[i].target);
        EXPECT_EQ(note.links[i].link_type, want[i].type);
        EXPECT_EQ(note.links[i].source, want[i].source);
        EXPECT_EQ(note.links[i].position, want[i].position);
    }
}

TEST(ParseMarkdown, TitleAndProperties) {
    ParsedNote from_front_matter = parse("---\ntitle: Chosen\n---\n");
    EXPECT_EQ(from_front_matter.title, "Chosen");
    EXPECT_EQ(from_front_matter.blocks[0].content, "Chosen");

    // A title that is a number does not name the note, so the file name does, but the value is not
    // lost: it stays as a property. "tags" likewise gives properties as well as links.
    ParsedNote numeric = parse("---\ntitle: 2024\ntags: a, b\n---\n");
    EXPECT_EQ(numeric.title, "Test Note");
    ASSERT_EQ(numeric.properties.size(), 2u);
    EXPECT_EQ(numeric.properties[0].key, "tags");
    EXPECT_EQ(numeric.properties[0].value, "a, b");
    EXPECT_EQ(numeric.properties[1].key, "title");
    EXPECT_EQ(numeric.properties[1].value, "2024");
    EXPECT_EQ(numeric.properties[1].value_type, "number");
}

// An id handed in wins. Without one the managed layout draws at random, since the id can be kept,
// while the other layout writes nothing to the file and so derives the id from the path. That is
// why a note with content "y" gets the same page id as one with "x".
TEST(ParseMarkdown, PageIds) {
    SetBlockIdClaims claims;
    EXPECT_EQ(parse_markdown(k_path, "x", std::string_view("pg_known"), claims, true).blocks[0].id, "pg_known");
    std::string managed = parse("x").blocks[0].id;
    EXPECT_TRUE(Regex::must("^pg_[0-9a-f]{12}4[0-9a-f]{3}$").is_match(managed)) << managed;
    ParsedNote preserved = parse("x", false);
    EXPECT_EQ(preserved.blocks[0].id, "pg_" + sha256_hex(k_path));
    EXPECT_EQ(parse("y", false).blocks[0].id, preserved.blocks[0].id);
}

// A page renamed by a save keeps the id its old path gave; a new note at that path must not take it,
// nor may a block carry a page's id.
TEST(ParseMarkdown, ATakenPageIdGivesWayToTheNextOneThePathGives) {
    const std::string derived = "pg_" + sha256_hex(k_path);
    // The zero byte is added as a char and is hashed with the rest; written as the literal "\0" it
    // would end the string and add nothing. The number after it counts the tries.
    const std::string second = "pg_" + sha256_hex(std::string(k_path) + '\0' + "1");
    const std::string third = "pg_" + sha256_hex(std::string(k_path) + '\0' + "2");
    struct Case {
        const char* name;
        std::unordered_set<std::string> taken;
        std::string content;
        std::string want;
    };
    // The last row shows the order of claims: the page takes its id before the blocks do, so the
    // block whose comment names the same id is the one that must draw another.
    const Case cases[] = {
        {"free", {}, "x", derived},
        {"taken by another page", {derived}, "x", second},
        {"the next one taken too", {derived, second}, "x", third},
        {"a block carrying it draws another", {}, "x <!-- id:" + derived + " -->", derived},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetBlockIdClaims claims(c.taken);
        ParsedNote note = parse_markdown(k_path, c.content, std::nullopt, claims, false);
        EXPECT_EQ(note.blocks[0].id, c.want);
        EXPECT_TRUE(claims.used().contains(c.want));
        // Has to hold before blocks[1] is read below.
        ASSERT_EQ(note.blocks.size(), 2u);
        EXPECT_NE(note.blocks[1].id, note.blocks[0].id);
    }
    // The managed layout draws until a page id is granted.
    SetBlockIdClaims claims;
    ParsedNote managed = parse_markdown(k_path, "x", std::nullopt, claims, true);
    EXPECT_TRUE(claims.used().contains(managed.blocks[0].id));
}

TEST(ParseMarkdown, OutsideTheManagedLayoutTheTextIsUntouched) {
    // Unsorted keys, no id comments and trailing blanks: each would change if the text were put
    // together anew.
    const char* text = "---\nb: 1\na: 2\n---\n\n# H\nline  \n";
    ParsedNote note = parse(text, false);
    EXPECT_EQ(note.text, text);
    EXPECT_EQ(content_blocks(note).size(), 2u);
}

// The block must be carried over as bytes, not written again from the parsed map. That would sort
// the keys, lose comments and quotes, and turn 0x1F into 31. Blocks that cannot be read and
// byte-order marks have to survive in the same way.
TEST(ParseMarkdown, FrontMatterSurvivesTheRewriteByteForByte) {
    const char* cases[] = {
        "\n---\nb: 'x'   # comment\na: [1,2]\n---\n\n\n",
        "---\nzip: 01234\nhex: 0x1F\nbig: 12345678901234567890\ntext: |\n  kept\n---\n",
        "---\n- just\n- a list\n---\n\n",
        "---\nkey: [unclosed\n---\n",
        "\n---\nSome text\n\n----- tail\n",
        "---\n# only a comment\n---\n\n\n",
        "\xEF\xBB\xBF---\ntitle: T\n---\n\n",
    };
    for (const char* head : cases) {
        SCOPED_TRACE(head);
        // "Body" ends without a line break and must get its id without gaining one.
        ParsedNote note = parse(std::string(head) + "Body");
        EXPECT_EQ(note.text, std::string(head) + "Body <!-- id:" + id_of(note, 0) + " -->");
    }
}

// The text keeps "\r\n" while block contents use "\n", so the same note has equal contents
// whatever its line endings.
TEST(ParseMarkdown, CrlfFileIsWrittenBackWithCrlf) {
    ParsedNote note = parse("\r\n---\r\nb: 1\r\na: x\r\n---\r\n\r\n# H\r\ntwo  \r\nlines\r\n\r\n```\r\ncode  \r\n```\r\n");
    EXPECT_EQ(note.title, "Test Note");
    EXPECT_EQ(note.properties.size(), 2u);
    EXPECT_EQ(note.text, "\r\n---\r\nb: 1\r\na: x\r\n---\r\n\r\n# H <!-- id:" + id_of(note, 0) +
                             " -->\r\ntwo  \r\nlines <!-- id:" + id_of(note, 1) + " -->\r\n\r\n```\r\ncode  \r\n```\r\n");
    EXPECT_EQ(content_blocks(note)[1].content, "two  \nlines");
}

// A lone "\r" ends a line as "\n" does: a file in any one line ending gets its ids where an LF file
// gets them and keeps every other byte, its endings too (a line the parser adds after the last
// one takes the file's).
TEST(ParseMarkdown, EachLineEndingIsWrittenBackAsItCame) {
    for (std::string_view eol : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(eol)));
        // Input and expected text go through the same conversion, so one LF spelling of the note
        // serves the three endings. The ids put into the expected text hold no line break and pass
        // unchanged.
        const auto in = [&](std::string_view lf) { return lf_to_line_ending(lf, eol); };
        ParsedNote note = parse(in("\n---\nb: 1\na: x\n---\n\n# H\ntwo  \nlines\n\n```\ncode  \n```\npara\n#"));
        EXPECT_EQ(note.title, "Test Note");
        EXPECT_EQ(note.properties.size(), 2u);
        ASSERT_EQ(content_blocks(note).size(), 4u);
        // The final "#" closes the paragraph that starts with "para", block 3. Its comment cannot
        // share that line without making a heading, so a line is added, and its break must be the
        // file's own.
        EXPECT_EQ(note.text, in("\n---\nb: 1\na: x\n---\n\n# H <!-- id:" + id_of(note, 0) + " -->\ntwo  \nlines <!-- id:" +
                                id_of(note, 1) + " -->\n\n```\ncode  \n```\npara\n#\n <!-- id:" + id_of(note, 3) + " -->"));
        EXPECT_EQ(content_blocks(note)[1].content, "two  \nlines");
    }
}

// The comment goes in before the ending of its line, so "last" keeps its "\r\n" behind the id
// while the line above keeps its "\n".
TEST(ParseMarkdown, MixedLineEndingsStayPerLine) {
    ParsedNote note = parse("# H\r\npara one\r\npara two\nlast\r\n\nend");
    EXPECT_EQ(note.text, "# H <!-- id:" + id_of(note, 0) + " -->\r\npara one\r\npara two\nlast <!-- id:" +
                             id_of(note, 1) + " -->\r\n\nend <!-- id:" + id_of(note, 2) + " -->");
    EXPECT_EQ(content_blocks(note)[1].content, "para one\npara two\nlast");
}

TEST(ParseMarkdown, SecondPassChangesNothing) {
    // Each text holds something a rewrite could get wrong only when run again, such as bare
    // markers, comments with no text beside them, or a byte that is not UTF-8. In the last one,
    // removing the inner comment with the blank before it joins the rest into a new comment, <!--
    // id:blk_01v3456789abcdef -->, which must not be left for the second pass to find.
    const char* texts[] = {
        "---\ntitle: T\ntags: [a]\n---\n# H\n\npara  \nmore\n\n- [ ] task\n  - sub <!-- id:blk_keep -->\n\n> q\n> r\n"
        "\n```\nx <!-- id:blk_x -->\n```\n***\n",
        "\r\n---\r\nk: v\r\n---\r\n\r\ntext\r\n",
        "\r---\rk: v\r---\r\rtext\r-\r",
        "Meeting\rnotes\nline two\n",
        "---\n[unreadable\n---\nbody\r\nmixed\n",
        "# <!-- id:blk_h -->\n<!-- id:blk_p -->\n",
        "no trailing newline",
        "\r\xad\n#",
        "text\n1.\n\n-",
        "g <!-- id:blk_01v <!-- id:blk_01vf -->3456789abcdef -->\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        SetBlockIdClaims first_claims;
        ParsedNote first = parse_markdown(k_path, text, std::nullopt, first_claims, true);
        // Empty again, so that the ids the first pass wrote are free to be kept.
        SetBlockIdClaims second_claims;
        ParsedNote second =
            parse_markdown(k_path, first.text, std::string_view(first.blocks[0].id), second_claims, true);
        EXPECT_EQ(second.text, first.text);
        ASSERT_EQ(second.blocks.size(), first.blocks.size());
        for (size_t i = 0; i < first.blocks.size(); ++i)
            if (first.blocks[i].block_type != "code") {
                // Code is left out because its id is not in the file and is drawn anew on each
                // pass.
                EXPECT_EQ(second.blocks[i].id, first.blocks[i].id) << i;
            }
    }
}

}  // namespace
}  // namespace halvo
