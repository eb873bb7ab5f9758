// Saving AI answers into notes, on a real vault and index database with real run rows.
#include "notes/ai_run_notes.h"

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "index/sqlite_connection.h"
#include "notes/notes_clock.h"
#include "notes/notes_fixture.h"
#include "parser/blocks.h"
#include "parser/frontmatter.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Checks how a finished AI run becomes a note: which runs are refused, how the answer and its
// sources make up the body, when the front matter gets the synthesis marks, and when an existing
// note is appended to, replaced or left alone. The first two tests call text functions directly.
// The fixture tests store rows with run(), pass them to save() and compare the returned page or
// the file on disk. Their rows belong to session 's1', which the constructor inserts, and the
// notes clock stays fixed until the destructor resets it.
class AiRunNotesTest : public NotesFixture {
protected:
    AiRunNotesTest() {
        // This is 2026-01-01 00:00:00 UTC plus 120 ms; the odd milliseconds show whether the
        // fraction survives into halvo_last_synthesized_at.
        set_notes_clock([] { return SystemTime(std::chrono::milliseconds(1767225600120)); });
        exec("INSERT INTO ai_sessions(halvo_session_id, provider_kind) VALUES ('s1','openai-api')");
    }
    ~AiRunNotesTest() override { set_notes_clock(nullptr); }

    // Nothing is bound here, so values must stand in the SQL itself; run() binds parameters
    // instead because its answers hold newlines and quotes.
    void exec(const std::string& sql) {
        auto statement = prepare_statement(db(), sql);
        ASSERT_OK(statement);
        ASSERT_OK(statement->step());
    }
    // The status is stored exactly as given, which lets a test create rows such as "Completed". An
    // absent answer or refs goes through text_or_null, so it is a different input from blank text
    // or "[]".
    void run(const std::string& id, const std::string& status, std::optional<std::string> answer,
             std::optional<std::string> refs = std::nullopt) {
        auto statement = prepare_statement(
            db(),
            "INSERT INTO ai_runs(run_id, halvo_session_id, provider_kind, status, assistant_response, source_refs_json) "
            "VALUES (?1,'s1','openai-api',?2,?3,?4)");
        ASSERT_OK(statement);
        ASSERT_OK(statement->bind_all({id, status, text_or_null(answer), text_or_null(refs)}));
        ASSERT_OK(statement->run());
    }
    Result<NotePage> save(SaveAiRunToNoteInput input) { return save_ai_run_to_note(*m_state, input); }
    // Parses the file on disk rather than the returned page, so the marks are shown to have been
    // written.
    nlohmann::json front_matter(const NotePage& page) { return parse_frontmatter(text(page.filePath)).map; }
    // Counts regular files at any depth; folders add nothing to the number.
    size_t files_in_vault() {
        size_t n = 0;
        for (auto it = fs::recursive_directory_iterator(vault()); it != fs::recursive_directory_iterator(); ++it)
            n += it->is_regular_file();
        return n;
    }
};

// A line counts when, apart from surrounding whitespace, it is exactly "## Sources" in any letter
// case. A colon, a third # or a second inner space makes it ordinary text.
TEST(HasSourcesSection, HeadingLines) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"## Sources", true},
        {"answer\n\n## Sources\n\n- a", true},
        {"answer\r\n  ## SOURCES  \r\nmore", true},
        {"\t## sOuRcEs", true},
        {"## Sources:", false},
        {"### Sources", false},
        {"##  Sources", false},
        {"Sources", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_sources_section(c.text), c.expected) << c.text;
}

// Whitespace around the list and unknown keys such as "x" are accepted, but each entry needs both
// kind and label, and text after the list rejects the whole input.
TEST(ParseSourceRefsJson, WholeTextOrNothing) {
    ASSERT_OK_AND_ASSIGN(auto refs, parse_source_refs_json(" [{\"kind\":\"note\",\"label\":\"A\",\"x\":1}] \n"));
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].label, "A");
    for (const char* bad : {"[{\"kind\":\"note\"}]", "[{\"label\":\"A\"}]", "[] x", "{}", "not json", ""})
        EXPECT_FALSE(parse_source_refs_json(bad).ok()) << bad;
}

TEST_F(AiRunNotesTest, RefusalsWriteNothing) {
    run("running", "running", "text");
    run("aborted", "aborted", "text");
    run("capital", "Completed", "text");
    run("empty", "completed", " \n\t ");
    run("absent", "completed", std::nullopt);
    // Status is compared exactly, so "Completed" is not completed. An answer of only whitespace is
    // refused with the same message as a missing one.
    const struct {
        const char* run_id;
        const char* error;
    } cases[] = {
        {"running", "run is not completed"},     {"aborted", "run is not completed"},
        {"capital", "run is not completed"},     {"empty", "run has no assistant response"},
        {"absent", "run has no assistant response"}, {"nope", "run not found: nope"},
    };
    for (const auto& c : cases) {
        auto saved = save({.runId = c.run_id, .title = "Answer"});
        ASSERT_FALSE(saved.ok()) << c.run_id;
        EXPECT_EQ(saved.error().message(), c.error);
    }
    EXPECT_EQ(files_in_vault(), 0u);
}

TEST_F(AiRunNotesTest, SourcesSectionAndSynthesisMarks) {
    // The outer whitespace is there to be trimmed: the expected bodies start at "The" and end
    // without a newline.
    const std::string answer = "  The answer.\n";
    // Refs that cannot be parsed do not fail the save; they count as no sources. Among duplicates,
    // "Note"/"Alpha" and "note "/"ALPHA" on pg_1 are one source, while pg_2 is another, which
    // gives two identical [[Alpha]] lines.
    const struct {
        const char* name;
        std::optional<std::string> refs;
        std::string answer;
        std::string body;
        // True as soon as one ref has a label that is not blank, even when the answer's own
        // heading keeps a second section from being added.
        bool synthesis;
    } cases[] = {
        {"absent", std::nullopt, answer, "The answer.", false},
        {"empty", "[]", answer, "The answer.", false},
        {"unparsable", "[{\"kind\":\"note\"}]", answer, "The answer.", false},
        {"blank labels", R"([{"kind":"note","label":"  "},{"kind":"web","label":""}])", answer, "The answer.", false},
        {"page link, url over file, locator before date",
         R"([{"kind":"note","label":" Alpha ","pageId":"pg_1"},)"
         R"({"kind":"pdf","label":"Report","url":"https://x.test/r","filePath":"assets/r.pdf","locatorLabel":"p. 4","eventDate":"2024-05-01"},)"
         R"({"kind":"pdf","label":"Scan","filePath":"assets/s.pdf","locatorLabel":"  "}])",
         answer,
         "The answer.\n\n## Sources\n\n- [[Alpha]]\n"
         "- Report \u2014 p. 4 \u2014 event date: 2024-05-01 (https://x.test/r)\n"
         "- Scan ([asset](assets/s.pdf))",
         true},
        {"duplicates keep the first",
         R"([{"kind":"Note","label":"Alpha","pageId":"pg_1"},{"kind":"note ","label":"ALPHA","pageId":"pg_1"},)"
         R"({"kind":"note","label":"Alpha","pageId":"pg_2"}])",
         answer, "The answer.\n\n## Sources\n\n- [[Alpha]]\n- [[Alpha]]", true},
        {"answer has its own heading", R"([{"kind":"note","label":"Alpha"}])", "Text\n  ## SOURCES  \n- mine\n",
         "Text\n  ## SOURCES\n- mine", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh id and title for each case make every save create its own note instead of
        // meeting the one before.
        const std::string id = "run" + std::to_string(n++);
        run(id, "completed", c.answer, c.refs);
        ASSERT_OK_AND_ASSIGN(NotePage page, save({.runId = id, .title = "Note " + id, .pageType = "concept"}));
        EXPECT_EQ(remove_all_id_comments(page.body), c.body) << c.name;
        const auto fm = front_matter(page);
        EXPECT_EQ(fm.value("type", ""), "concept");
        if (c.synthesis) {
            EXPECT_EQ(fm.value("halvo_role", ""), "synthesis") << c.name;
            EXPECT_EQ(fm.value("halvo_last_synthesized_at", ""), "2026-01-01T00:00:00.120+00:00") << c.name;
        } else {
            // Uses contains() because value() with an empty default could not tell a missing key
            // from an empty one.
            EXPECT_FALSE(fm.contains("halvo_role")) << c.name;
            EXPECT_FALSE(fm.contains("halvo_last_synthesized_at")) << c.name;
        }
    }
}

TEST_F(AiRunNotesTest, AppendReplaceAndReviewedBody) {
    run("plain", "completed", "New part.");
    run("sourced", "completed", "Sourced.", R"([{"kind":"note","label":"Alpha"}])");
    write("notes/target.md", "---\ntitle: Target\n---\n\nOld part.\n");
    sync();
    const std::string id = page_id_of("notes/target.md");

    // Leaving replaceBody unset acts like false in the next save: the answer is added after one
    // blank line, even if the same run was added before.
    ASSERT_OK_AND_ASSIGN(NotePage page, save({.runId = "plain", .title = "Target", .pageId = id}));
    EXPECT_EQ(remove_all_id_comments(page.body), "Old part.\n\nNew part.");
    ASSERT_OK_AND_ASSIGN(page, save({.runId = "plain", .title = "Target", .pageId = id, .replaceBody = false}));
    EXPECT_EQ(remove_all_id_comments(page.body), "Old part.\n\nNew part.\n\nNew part.");
    ASSERT_OK_AND_ASSIGN(page, save({.runId = "plain", .title = "Target", .pageId = id, .replaceBody = true}));
    EXPECT_EQ(remove_all_id_comments(page.body), "New part.");

    // A reviewed body replaces even without replaceBody; no section, but the marks stay.
    ASSERT_OK_AND_ASSIGN(page, save({.runId = "sourced", .title = "Target", .pageId = id,
                                     .reviewedBody = "Line one\r\nLine two\r\n\r\nEnd"}));
    // The CRLF line ends of the reviewed text come back as LF.
    EXPECT_EQ(remove_all_id_comments(page.body), "Line one\nLine two\n\nEnd");
    EXPECT_EQ(front_matter(page).value("halvo_role", ""), "synthesis");
    EXPECT_EQ(page.filePath, "notes/target.md");
}

TEST_F(AiRunNotesTest, ReplacingNeverOverwritesAnEditItHasNotSeen) {
    run("r", "completed", "Replacement.");
    write("notes/target.md", "---\ntitle: Target\n---\n\nOriginal.\n");
    sync();
    const std::string id = page_id_of("notes/target.md");
    // Taken before the outside edit, so it belongs to text that is no longer on disk.
    const std::string seen_hash = sha256_hex(text("notes/target.md"));
    // Edited outside, not yet synchronised.
    const std::string edited = "---\ntitle: Target\n---\n\nEdited outside.\n";
    write("notes/target.md", edited);

    // Replacing without a hash worked in the previous test, where the file was as last
    // synchronised. Here the file has moved on, so the missing hash is refused just like the stale
    // one.
    const struct {
        const char* name;
        SaveAiRunToNoteInput input;
    } refused[] = {
        {"replace without hash", {.runId = "r", .title = "Target", .pageId = id, .replaceBody = true}},
        {"reviewed body without hash", {.runId = "r", .title = "Target", .pageId = id, .reviewedBody = "Mine"}},
        {"stale hash", {.runId = "r", .title = "Target", .pageId = id, .replaceBody = true, .expectedHash = seen_hash}},
    };
    for (const auto& c : refused) {
        auto saved = save(c.input);
        ASSERT_FALSE(saved.ok()) << c.name;
        EXPECT_EQ(saved.error().message(), "conflict:file changed on disk") << c.name;
        // Compares the raw text, so even added block ids would count as a change.
        EXPECT_EQ(text("notes/target.md"), edited) << c.name;
    }

    // With the hash of what is on disk the replace goes through.
    ASSERT_OK_AND_ASSIGN(NotePage page, save({.runId = "r", .title = "Target", .pageId = id, .replaceBody = true,
                                              .expectedHash = sha256_hex(edited)}));
    EXPECT_EQ(remove_all_id_comments(page.body), "Replacement.");
    // An append keeps the current text, so it needs no hash.
    ASSERT_OK_AND_ASSIGN(page, save({.runId = "r", .title = "Target", .pageId = id}));
    EXPECT_EQ(remove_all_id_comments(page.body), "Replacement.\n\nReplacement.");
}

}  // namespace
}  // namespace halvo::testing
