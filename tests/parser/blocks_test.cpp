/*
 * Table-driven checks of the text helpers that note parsing rests on: titles from file names,
 * finding and removing id comments, handing out block ids, joining front matter to a body, and the
 * patterns that sort lines. The helpers are called directly, without a whole note going through
 * the parser. Tables run under SCOPED_TRACE, so a failing row names its input. The block id test
 * differs: its calls share one set of claims, so their order matters.
 */
#include "parser/blocks.h"

#include <gtest/gtest.h>

#include "core/regex.h"

namespace halvo {
namespace {

// Dashes, underscores and blanks, U+3000 among them, separate words; a run of them leaves one
// space, or nothing at either end. Only the first character of a word changes: "iOS" becomes
// "IOS", and a leading "ß" grows to "SS" while the one inside "straße" stays.
TEST(TitleFromFileStem, Cases) {
    struct Case {
        const char* stem;
        const char* want;
    };
    const Case cases[] = {
        {"weekly-review_notes", "Weekly Review Notes"},
        {"iOS tips", "IOS Tips"},
        {"2024-05-01", "2024 05 01"},
        {"  many   blanks  ", "Many Blanks"},
        {"straße", "Straße"},
        {"ßtraße", "SStraße"},
        {"élan vital", "Élan Vital"},
        {"a\u3000b", "A B"},
        {"--__--", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        EXPECT_EQ(title_from_file_stem(c.stem), c.want);
    }
}

// One extension goes, so "archive.tar.md" keeps ".tar", and ".hidden" counts as having none. The
// row with byte 0xFF, which is not valid UTF-8, expects the directories to stay in the title and
// the byte to become U+FFFD.
TEST(TitleFromPath, UsesTheStemOfTheFileName) {
    struct Case {
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"/vault/notes/weekly-review_notes.md", "Weekly Review Notes"},
        {"archive.tar.md", "Archive.tar"},
        {"/vault/.hidden", ".hidden"},
        {"no_extension", "No Extension"},
        {"/vault/bad\xff-name.md", "/vault/bad\xEF\xBF\xBD Name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(title_from_path(c.path), c.want);
    }
}

// A pg_ id beats a blk_ id that stands before it; between two blk_ ids the first counts.
TEST(ExtractIdComment, Cases) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"plain text", std::nullopt},
        {"text <!-- id:blk_abc123 -->", "blk_abc123"},
        {"text <!--id:blk_x-->", "blk_x"},
        {"text <!--\t id:blk_y \n-->", "blk_y"},
        {"a <!-- id:blk_1 --> b <!-- id:pg_2 -->", "pg_2"},
        {"a <!-- id:blk_1 --> b <!-- id:blk_2 -->", "blk_1"},
        {"a <!-- id:other_1 -->", std::nullopt},
        {"a <!-- id:blk_bad-dash -->", std::nullopt},
        {"<!-- comment -->", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(extract_id_comment(c.text), c.want);
    }
}

TEST(AssignBlockId, KeepsFreeIdsAndDrawsFreshOnes) {
    SetBlockIdClaims claims({"blk_taken"});
    EXPECT_EQ(assign_block_id(std::string("blk_mine"), claims), "blk_mine");
    EXPECT_TRUE(claims.used().contains("blk_mine"));

    const Regex fresh = Regex::must("^blk_[0-9a-f]{12}4[0-9a-f]{3}$");
    // blk_taken was seeded as used, so the wish is dropped for a drawn id, which is claimed in
    // turn.
    std::string replaced = assign_block_id(std::string("blk_taken"), claims);
    EXPECT_TRUE(fresh.is_match(replaced)) << replaced;
    EXPECT_TRUE(claims.used().contains(replaced));

    std::string drawn = assign_block_id(std::nullopt, claims);
    EXPECT_TRUE(fresh.is_match(drawn)) << drawn;
    EXPECT_NE(drawn, replaced);
}

// Inside code the comment is part of the code and stays. Elsewhere it goes together with the blank
// before it, so "para" and "middle" end up one space apart.
TEST(BlockContent, RemovesIdCommentsAndTrims) {
    struct Case {
        const char* text;
        const char* type;
        const char* want;
    };
    const Case cases[] = {
        {"# Title <!-- id:blk_1 -->", "heading", "# Title"},
        {"  - [ ] task <!--id:blk_2-->  ", "list-item", "- [ ] task"},
        {"> quote\n> more <!-- id:blk_3 -->", "blockquote", "> quote\n> more"},
        {"para <!-- id:blk_4 --> middle", "paragraph", "para middle"},
        {"```\ncode <!-- id:blk_5 -->\n```", "code", "```\ncode <!-- id:blk_5 -->\n```"},
        {"\u00a0 text \u2003", "paragraph", "text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(block_content(c.text, c.type), c.want);
    }
}

// An empty map writes no block at all. Keys come out sorted because a nlohmann::json object orders
// them, not in the order of the source.
TEST(ComposeNoteText, Forms) {
    EXPECT_EQ(compose_note_text(nlohmann::json::object(), "body\n"), "body\n");
    auto map = nlohmann::json::parse(R"({"title":"T","tags":["a","b"],"meta":{"n":1}})");
    EXPECT_EQ(compose_note_text(map, "body\n"),
              "---\nmeta:\n  n: 1\ntags:\n  - a\n  - b\ntitle: T\n---\n\nbody\n");
}

// "* * *" must match as a list item and not as a rule, and a marker needs text after its blank, so
// "- " matches nothing.
TEST(Patterns, LineShapes) {
    struct Case {
        const char* line;
        bool heading;
        bool list_item;
        bool rule;
    };
    const Case cases[] = {
        {"# Title", true, false, false},
        {"###### Six", true, false, false},
        {"####### Seven", false, false, false},
        {"#word", false, false, false},
        {" # indented", false, false, false},
        {"- item", false, true, false},
        {"12. numbered", false, true, false},
        {"- ", false, false, false},
        {"-item", false, false, false},
        {"***", false, false, true},
        {"--- ", false, false, true},
        {"___", false, false, true},
        {"* * *", false, true, false},
        {"**", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(HEADING_RE().is_match(c.line), c.heading);
        EXPECT_EQ(LIST_ITEM_RE().is_match(c.line), c.list_item);
        EXPECT_EQ(RULE_RE().is_match(c.line), c.rule);
    }
}

}  // namespace
}  // namespace halvo
