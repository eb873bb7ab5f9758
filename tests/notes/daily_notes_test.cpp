// Daily notes on a real vault and index database, with a fixed "today".
#include "notes/daily_notes.h"

#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "notes/note_saving.h"
#include "notes/notes_clock.h"
#include "notes/notes_fixture.h"
#include "parser/blocks.h"
#include "support/as_ordinary_user.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Checks opening, creating and appending to daily notes: where a note goes in each vault layout,
// what text it starts with, which existing files block it, and what happens with unreadable files
// and concurrent writers. Most tests write files into a real vault, call the daily-note functions
// and compare paths, messages or the text on disk. daily_append takes no date, so it depends on
// the clock fixed in the constructor, which the destructor resets.
class DailyNotesTest : public NotesFixture {
protected:
    DailyNotesTest() {
        // 2024-05-17 12:00 UTC: the same day in every zone between UTC-11 and UTC+11.
        set_notes_clock([] { return std::chrono::system_clock::from_time_t(1715947200); });
    }
    ~DailyNotesTest() override { set_notes_clock(nullptr); }
};

TEST_F(DailyNotesTest, PathsOfEachLayout) {
    struct Case {
        const char* marker;
        const char* want;
    };
    // The marker file decides the layout; a vault without one gets the managed daily/ path.
    const Case cases[] = {{nullptr, "daily/2024/05/2024-05-17.md"},
                          {"logseq/config.edn", "journals/2024_05_17.md"},
                          {".obsidian/app.json", "2024-05-17.md"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // The vault is emptied for each case, since a marker left from the previous one would
        // still point to its layout.
        fs::remove_all(vault());
        fs::create_directories(vault());
        if (c.marker) write(c.marker, "{}");
        sync();  // the previous case's note leaves the index
        ASSERT_OK_AND_ASSIGN(NotePage page, open_or_create_daily_note(*m_state, " 2024-05-17 "));
        EXPECT_EQ(page.filePath, c.want);
        EXPECT_EQ(page.date, "2024-05-17");
        // Opening the same day again must find the first note, not create another or report
        // several.
        ASSERT_OK_AND_ASSIGN(NotePage again, open_or_create_daily_note(*m_state, "2024-05-17"));
        EXPECT_EQ(again.pageId, page.pageId);
    }
}

TEST_F(DailyNotesTest, NewNoteText) {
    struct Case {
        const char* name;
        const char* template_text;
        const char* want;
    };
    // The template's front matter is merged with the daily keys and comes out sorted, so mood
    // lands between date and title. A missing heading or journal section is added, but "##
    // journal" in lower case already counts and keeps its spelling.
    const Case cases[] = {
        {"built-in", nullptr, "---\ndate: \"2024-05-17\"\ntitle: \"2024-05-17\"\ntype: daily-note\n---\n\n# 2024-05-17\n\n## Journal\n"},
        {"no journal section", "# YYYY-MM-DD\n\nPlans", "---\ndate: \"2024-05-17\"\ntitle: \"2024-05-17\"\ntype: daily-note\n---\n\n"
                                                        "# 2024-05-17\n\nPlans\n\n## Journal\n"},
        {"no heading", "---\nmood: ok\n---\n## journal\n", "---\ndate: \"2024-05-17\"\nmood: ok\ntitle: \"2024-05-17\"\ntype: daily-note\n"
                                                          "---\n\n# 2024-05-17\n\n## journal\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the template of the previous case would still be in place.
        fs::remove_all(note("_templates"));
        if (c.template_text) write("_templates/daily-note.md", c.template_text);
        ASSERT_OK_AND_ASSIGN(std::string text, daily_note_content(vault(), date::year(2024) / 5 / 17));
        EXPECT_EQ(text, c.want);
    }
}

TEST_F(DailyNotesTest, Errors) {
    auto bad = open_or_create_daily_note(*m_state, "May 17");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid daily note date: May 17");

    // Both files are untyped but sit where a path alone gives the date, so two notes claim the
    // same day and neither is picked.
    write("2024-05-17.md", "root\n");
    write("daily/2024/05/2024-05-17.md", "nested\n");
    auto multiple = open_or_create_daily_note(*m_state, "2024-05-17");
    ASSERT_FALSE(multiple.ok());
    EXPECT_EQ(multiple.error().message(), "multiple daily notes already exist for 2024-05-17");

    // Untyped and outside the daily paths, this note is not a daily one, yet it holds the title
    // the new note would need.
    write("notes/day.md", "---\ntitle: 2024-05-18\n---\n\nx\n");
    sync();
    auto titled = open_or_create_daily_note(*m_state, "2024-05-18");
    ASSERT_FALSE(titled.ok());
    EXPECT_EQ(titled.error().message(), "a non-daily note already exists with the title 2024-05-18");

    // The type keeps this file from counting as the day's note, but it occupies the exact path a
    // new one would take.
    write("daily/2024/05/2024-05-19.md", "---\ntype: meeting\n---\n\nx\n");
    auto occupied = open_or_create_daily_note(*m_state, "2024-05-19");
    ASSERT_FALSE(occupied.ok());
    EXPECT_EQ(occupied.error().message(), "daily note path is already occupied: daily/2024/05/2024-05-19.md");
}

TEST_F(DailyNotesTest, AppendSpacingAndUnreadableNotes) {
    write(".obsidian/app.json", "{}");
    // No note exists yet, so the first append also creates it from the built-in text; the second
    // finds it and adds one blank line between the entries.
    ASSERT_OK(daily_append(*m_state, "first"));
    ASSERT_OK(daily_append(*m_state, "second"));
    EXPECT_EQ(text("2024-05-17.md"),
              "---\ndate: \"2024-05-17\"\ntitle: \"2024-05-17\"\ntype: daily-note\n---\n\n# 2024-05-17\n\n## Journal\n\nfirst\n\nsecond\n");

    // A stray Latin-1 file elsewhere does not break the journal; today's own note in Latin-1 is not overwritten.
    write("stray.md", "caf\xE9\n");
    write("2024-05-17.md", "caf\xE9\n");
    auto appended = daily_append(*m_state, "more");
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(text("2024-05-17.md"), "caf\xE9\n");
}

TEST_F(DailyNotesTest, ANoteTheUserCannotReadIsSkippedAndNamed) {
    write(".obsidian/app.json", "{}");
    write("private/diary.md", "secret\n");
    write("2024-05-16.md", "yesterday\n");
    fs::permissions(note("private/diary.md"), fs::perms::none);
    fs::permissions(note("2024-05-16.md"), fs::perms::none);
    std::string today, appended, yesterday;
    {
        // A superuser is not held back by file modes, so perms::none only matters while this
        // object lives. The results are kept in strings declared outside, and the checks run after
        // the block ends.
        OrdinaryUser user(m_temp.path());
        auto page = open_or_create_daily_note(*m_state, "2024-05-17");
        today = page.ok() ? page->filePath : page.error().to_string();
        auto append = daily_append(*m_state, "line");
        appended = append.ok() ? "ok" : append.error().to_string();
        // The date whose own note cannot be read answers that, naming it; no second note is made.
        auto unread = open_or_create_daily_note(*m_state, "2024-05-16");
        yesterday = unread.ok() ? unread->filePath : unread.error().to_string();
    }
    EXPECT_EQ(today, "2024-05-17.md");
    EXPECT_EQ(appended, "ok");
    EXPECT_TRUE(text("2024-05-17.md").ends_with("\nline\n"));
    EXPECT_NE(yesterday.find(note("2024-05-16.md").string()), std::string::npos) << yesterday;
    EXPECT_NE(yesterday.find("Permission denied"), std::string::npos) << yesterday;
    // A folder here would mean that a second note had been made in the managed layout.
    EXPECT_FALSE(fs::exists(note("daily")));
}

TEST_F(DailyNotesTest, ConcurrentAppendsAndSavesLoseNoLine) {
    write(".obsidian/app.json", "{}");
    // Created before the threads start, so that they all append to one existing note and the saves
    // have a page id to load.
    ASSERT_OK_AND_ASSIGN(NotePage page, open_or_create_daily_note(*m_state, "2024-05-17"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) EXPECT_OK(daily_append(*m_state, fmt::format("line {}-{}", t, i)));
        });
    }
    // Saves with the hash just read: either they win the race and keep every line, or they are refused.
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
        auto current = load_note_page(*m_state, page.pageId);
        ASSERT_OK(current);
        // Body and hash come from the same load. If an append lands before the save, the hash no
        // longer matches and the save must be refused, or it would write back a body without that
        // line.
        SaveNoteSourceInput input{page.pageId, "2024-05-17", std::string("daily-note"), std::nullopt,
                                  current->body, current->contentHash, false};
        auto saved = save_note_source(*m_state, input);
        if (!saved.ok()) {
            EXPECT_EQ(saved.error().message(), "conflict:file changed on disk");
            ++refused;
        }
    }
    // The file is final only once all 200 appends are done, so the threads are joined before it is
    // read.
    for (auto& thread : threads) thread.join();
    const std::string final_text = text("2024-05-17.md");
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 50; ++i)
            EXPECT_NE(final_text.find(fmt::format("line {}-{}\n", t, i)), std::string::npos) << t << "-" << i;
}

}  // namespace
}  // namespace halvo::testing
