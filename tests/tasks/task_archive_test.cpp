// Task archiving on a real vault and index database, with a fixed "today".
#include "tasks/task_archive.h"

#include <gtest/gtest.h>

#include "notes/notes_clock.h"
#include "notes/notes_fixture.h"
#include "notes/task_note_lines.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

TEST(TaskArchiveLinesTest, DoneArchiveSections) {
    struct Case {
        const char* name;
        const char* body;
        const char* want;
    };
    const Case cases[] = {
        {"empty", " \n\n", "# Done\n\n## 2026-01-08\n\n- [x] a\n- [x] b\n"},
        {"new section at the end", "# Done\n\n## 2026-01-07\n\n- [x] old\n\n",
         "# Done\n\n## 2026-01-07\n\n- [x] old\n\n## 2026-01-08\n\n- [x] a\n- [x] b\n"},
        {"added under the day's lines, one blank before the next section",
         "# Done\n\n## 2026-01-08\n\n- [x] old\n\n\n## 2026-01-09\n- [x] z\n",
         "# Done\n\n## 2026-01-08\n\n- [x] old\n- [x] a\n- [x] b\n\n## 2026-01-09\n- [x] z\n"},
        {"an empty section gets a blank after its heading", "# Done\n\n## 2026-01-08\n",
         "# Done\n\n## 2026-01-08\n\n- [x] a\n- [x] b\n"},
        {"a heading with more text is another section", "## 2026-01-08 extra\n",
         "## 2026-01-08 extra\n\n## 2026-01-08\n\n- [x] a\n- [x] b\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_done_archive(c.body, "2026-01-08", {"- [x] a", "- [x] b"}), c.want);
    }
    EXPECT_EQ(build_done_note(std::nullopt, "2026-01-08", {"- [x] a"}),
              "---\ntitle: Done\ntype: tasks\n---\n\n# Done\n\n## 2026-01-08\n\n- [x] a\n");
}

TEST(TaskArchiveLinesTest, LineHelpers) {
    EXPECT_TRUE(is_checked_task_line("- [X] capital"));
    EXPECT_FALSE(is_checked_task_line("  - [x] indented"));
    EXPECT_FALSE(is_checked_task_line("- [x]no blank"));
    EXPECT_EQ(find_done_date("- [x] a done: done:2026-01-01"), std::nullopt);
    EXPECT_EQ(find_done_date("- [x] a done:2026-01-01 done:2026-02-02"), "2026-01-01");
    EXPECT_EQ(stamp_done_date("- [x] a <!-- id:blk_1 -->  ", "D"), "- [x] a done:D <!-- id:blk_1 -->  ");
    EXPECT_EQ(split_line_ending("a\r\n").second, "\r\n");
}

class TaskArchiveTest : public NotesFixture {
protected:
    TaskArchiveTest() {
        write(".obsidian/app.json", "{}");
        set_day(8);
    }
    ~TaskArchiveTest() override { set_notes_clock(nullptr); }
    void set_day(int day) {
        // January 2026 at noon UTC.
        set_notes_clock([day] { return std::chrono::system_clock::from_time_t(1767268800 + (day - 1) * 86400); });
    }
};

TEST_F(TaskArchiveTest, NoTaskNote) {
    ASSERT_OK_AND_ASSIGN(auto result, archive_tasks(*m_state, ArchiveRule::AllCompleted));
    EXPECT_EQ(to_json(result).dump(), R"({"movedCount":0,"stampedCount":0,"tasksNote":null,"archiveFilePath":"done.md"})");
    EXPECT_FALSE(fs::exists(note("done.md")));
}

TEST_F(TaskArchiveTest, MovesCompletedLinesKeepingCrlfAndTheBlock) {
    write("tasks.md", "---\n# keep me\ntitle: Tasks\n---\n\n- [ ] open\r\n- [X] big done\r\n  - [x] indented\r\n- [x] last");
    ASSERT_OK_AND_ASSIGN(auto result, archive_tasks(*m_state, ArchiveRule::AllCompleted));
    EXPECT_EQ(result.movedCount, 2u);
    EXPECT_EQ(text("tasks.md"), "---\n# keep me\ntitle: Tasks\n---\n\n- [ ] open\r\n  - [x] indented\r\n");
    EXPECT_EQ(text("done.md"), "---\ntitle: Done\ntype: tasks\n---\n\n# Done\n\n## 2026-01-08\n\n- [X] big done\n- [x] last\n");
    EXPECT_EQ(text(".trash/tasks.md.backup"),
              "---\n# keep me\ntitle: Tasks\n---\n\n- [ ] open\r\n- [X] big done\r\n  - [x] indented\r\n- [x] last");
    ASSERT_TRUE(result.tasksNote.has_value());
    EXPECT_EQ(result.tasksNote->filePath, "tasks.md");

    write("tasks.md", "---\n[odd]\n---\n\n- [x] again\n");
    ASSERT_OK(archive_tasks(*m_state, ArchiveRule::AllCompleted));
    EXPECT_EQ(text("tasks.md"), "---\n[odd]\n---\n\n");
    EXPECT_EQ(text("done.md"), "---\ntitle: Done\ntype: tasks\n---\n\n# Done\n\n## 2026-01-08\n\n- [X] big done\n- [x] last\n"
                               "- [x] again\n");
}

TEST_F(TaskArchiveTest, ThreeDayRule) {
    write("tasks.md", "- [x] fresh <!-- id:blk_1 -->\n- [x] five done:2026-01-05\n- [x] odd done:soon\n");
    set_day(7);
    ASSERT_OK_AND_ASSIGN(auto first, archive_tasks(*m_state, ArchiveRule::StaleCompleted));
    EXPECT_EQ(first.stampedCount, 1u);
    EXPECT_EQ(first.movedCount, 0u);
    EXPECT_EQ(text("tasks.md"), "- [x] fresh done:2026-01-07 <!-- id:blk_1 -->\n- [x] five done:2026-01-05\n- [x] odd done:soon\n");
    EXPECT_FALSE(fs::exists(note("done.md")));
    set_day(8);
    ASSERT_OK_AND_ASSIGN(auto second, archive_tasks(*m_state, ArchiveRule::StaleCompleted));
    EXPECT_EQ(second.movedCount, 1u);
    EXPECT_EQ(text("tasks.md"), "- [x] fresh done:2026-01-07 <!-- id:blk_1 -->\n- [x] odd done:soon\n");
    ASSERT_OK_AND_ASSIGN(auto third, archive_tasks(*m_state, ArchiveRule::StaleCompleted));
    EXPECT_EQ(third.movedCount + third.stampedCount, 0u);
}

}  // namespace
}  // namespace halvo::testing
