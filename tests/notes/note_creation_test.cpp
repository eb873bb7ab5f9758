// Templates and note creation on a real vault and index database.
#include "notes/note_creation.h"

#include <gtest/gtest.h>

#include "notes/note_templates.h"
#include "notes/notes_fixture.h"
#include "parser/frontmatter.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

using NoteCreationTest = NotesFixture;

// Checks the built-in templates, the vault's template folder, and the creation of pages and notes.
// The first test only reads the constant table; the others use the fixture's vault, where files
// are written and then read back or looked up in the index. Front matter that was generated is
// also parsed again, so the code writing it and the parser have to agree. Notes are made either
// from direct input or from a template chosen by type.
TEST(NoteTemplatesTest, BuiltinsByteForByte) {
    const std::pair<const char*, size_t> sizes[] = {{"daily-note", 90}, {"meeting", 129}, {"project", 111}, {"book", 129},
                                                    {"person", 77},      {"concept", 94},  {"source", 146}};
    // Has to stop the test on a mismatch, because the loop indexes seven entries. The order counts
    // as well: the folder test below takes entry 3 as the book template.
    ASSERT_EQ(BUILTIN_TEMPLATES.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(sizes[i].first);
        EXPECT_EQ(BUILTIN_TEMPLATES[i].first, sizes[i].first);
        EXPECT_EQ(BUILTIN_TEMPLATES[i].second.size(), sizes[i].second);
        EXPECT_TRUE(BUILTIN_TEMPLATES[i].second.ends_with("\n"));
        EXPECT_EQ(parse_frontmatter(BUILTIN_TEMPLATES[i].second).block, FrontMatterBlock::Mapping);
    }
}

TEST_F(NoteCreationTest, TemplateFolder) {
    ASSERT_OK_AND_ASSIGN(auto none, list_templates(vault()));
    EXPECT_TRUE(none.empty());
    // Written before the defaults are created, to show that an existing template is kept while
    // missing ones such as book.md are added.
    write("_templates/meeting.md", "edited\n");
    ASSERT_OK(ensure_default_templates(vault()));
    EXPECT_EQ(text("_templates/meeting.md"), "edited\n");
    EXPECT_EQ(text("_templates/book.md"), BUILTIN_TEMPLATES[3].second);
    // The name is trimmed and its case ignored, so " Meeting " finds meeting.md. The body comes
    // back without its final newline.
    ASSERT_OK_AND_ASSIGN(auto meeting, load_note_template(vault(), " Meeting "));
    ASSERT_TRUE(meeting.has_value());
    EXPECT_EQ(meeting->body, "edited");

    // Only A.md joins the seven built-in names: c.MD is left out because the extension must be in
    // lower case, and d.txt because it is no Markdown file.
    write("_templates/A.md", "");
    write("_templates/c.MD", "");
    write("_templates/d.txt", "");
    ASSERT_OK_AND_ASSIGN(auto names, list_templates(vault()));
    EXPECT_EQ(names, (std::vector<std::string>{"A", "book", "concept", "daily-note", "meeting", "person", "project", "source"}));

    // A type that could leave the folder names no template.
    write("x.md", "---\ntitle: outside\n---\n\nsecret");
    // x.md really exists one level above the folder, so "../x" would find it if the name were
    // simply joined to the path. A refused name answers empty, not with an error.
    for (const char* name : {"../x", "..", ".", "a/b", "a\\b"}) {
        SCOPED_TRACE(name);
        ASSERT_OK_AND_ASSIGN(auto found, load_note_template(vault(), name));
        EXPECT_FALSE(found.has_value());
    }
}

TEST_F(NoteCreationTest, CreatePageText) {
    struct Case {
        CreatePageInput input;
        const char* want;
    };
    // An absent type writes no line, but an empty one writes "type: ". An empty tag list writes
    // nothing. The type is quoted only where it needs it, as "a: b" does, while title and tags are
    // quoted in all these cases.
    const Case cases[] = {
        {{"Plan", std::nullopt, std::nullopt, std::nullopt}, "---\ntitle: \"Plan\"\n---\n"},
        {{"Plan", std::string(""), std::vector<std::string>{}, std::string("Hello")}, "---\ntitle: \"Plan\"\ntype: \n---\n\nHello"},
        {{"Plan", std::string("idea"), std::vector<std::string>{"a", "b c"}, std::nullopt},
         "---\ntitle: \"Plan\"\ntype: idea\ntags: [\"a\", \"b c\"]\n---\n"},
        {{"Say \"hi\": now\nback\\", std::string("a: b"), std::vector<std::string>{"q\"t"}, std::nullopt},
         "---\ntitle: \"Say \\\"hi\\\": now\\nback\\\\\"\ntype: \"a: b\"\ntags: [\"q\\\"t\"]\n---\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(create_page_text(c.input), c.want);
    }
    FrontMatter fm = parse_frontmatter(create_page_text(cases[3].input));
    EXPECT_EQ(fm.title, "Say \"hi\": now\nback\\");
    EXPECT_EQ(fm.map["type"], "a: b");
    EXPECT_EQ(fm.map["tags"][0], "q\"t");
}

TEST_F(NoteCreationTest, CreatePageAnswersThePageItWrote) {
    ASSERT_OK_AND_ASSIGN(BlockRecord first, create_page(*m_state, {"Plan", std::nullopt, std::nullopt, std::string("one")}));
    ASSERT_OK_AND_ASSIGN(BlockRecord second, create_page(*m_state, {"Plan", std::nullopt, std::nullopt, std::string("two")}));
    EXPECT_NE(first.id, second.id);
    // The second page has the same title, so it gets the next free file name, and the record
    // answered is that of the new file. Its content is the title, not the body.
    EXPECT_EQ(page_id_of("notes/plan-2.md"), second.id);
    EXPECT_EQ(second.content, "Plan");
}

TEST_F(NoteCreationTest, CreateNoteFromATemplate) {
    ASSERT_OK_AND_ASSIGN(NotePage page, create_note(*m_state, "Weekly", std::string(" Meeting "), std::nullopt));
    EXPECT_EQ(page.pageType, "Meeting");
    // The type keeps its capital in the answer, while the folder made from it is in lower case.
    EXPECT_EQ(page.filePath, "notes/meeting/weekly.md");
    FrontMatter fm = parse_frontmatter(text(page.filePath));
    EXPECT_EQ(fm.map["title"], "Weekly");
    EXPECT_EQ(fm.map["date"], "");
    EXPECT_EQ(fm.map["tags"], nlohmann::json::array());
    EXPECT_TRUE(fm.body.starts_with("## Attendees"));

    auto blank = create_note(*m_state, "   ", std::nullopt, std::nullopt);
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().message(), "title is required");
}

TEST_F(NoteCreationTest, InitTemplatesLeavesAnExistingTaskNote) {
    ASSERT_OK(init_templates(*m_state));
    EXPECT_EQ(text("tasks.md"), "---\ntitle: Tasks\ntype: tasks\n---\n\n# Tasks\n\n");
    EXPECT_EQ(text("tasks.md").size(), 43u);
    // Unlike creating a page twice, a second run finds the task note and adds no numbered copy.
    ASSERT_OK(init_templates(*m_state));
    EXPECT_FALSE(fs::exists(note("tasks-2.md")));
    // A task note whose name differs only in case still counts as present. The check below can
    // tell the two names apart only on a case-sensitive file system.
    fs::rename(note("tasks.md"), note("TASKS.md"));
    ASSERT_OK(init_templates(*m_state));
    EXPECT_FALSE(fs::exists(note("tasks.md")));
}

}  // namespace
}  // namespace halvo::testing
