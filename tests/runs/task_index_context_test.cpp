/*
 * Checks the text block that answers a task question from the indexed vault, together with the log
 * line written beside it. Most tests write Markdown pages, sync them into the index and call the
 * builder with a fixed date, so results do not depend on the clock. Expected text comes either
 * from strings put together here or from a second route that collects all tasks first and formats
 * them afterwards. Pages have to be synced after they are written, since the builder works on the
 * database. The last test skips vault and database and hands one task straight to the formatter.
 */
#include "runs/task_index_context.h"

#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "notes/notes_fixture.h"
#include "runs/log_capture.h"
#include "support/test_support.h"
#include "index/sqlite_connection.h"
#include "tasks/task_collection.h"

namespace halvo {
namespace {

using enum TaskQueryKind;

// SetUp runs before each test, so these seven tasks, two of them checked, are the starting point
// until a test rewrites tasks.md and syncs again.
class TaskIndexContextTest : public testing::NotesFixture {
protected:
    // Today is 2026-03-01 throughout; the vault holds one task of each situation.
    void SetUp() override {
        write("tasks.md",
              "---\ntype: tasks\n---\n\n"
              "- [ ] pay rent due:2026-02-27 <!-- id:blk_00000000000000a1 -->\n"
              "- [x] file taxes due:2026-02-28 <!-- id:blk_00000000000000a2 -->\n"
              "- [ ] call plumber due:2026-03-01 <!-- id:blk_00000000000000a3 -->\n"
              "- [ ] (A) mend garden fence due:2026-03-08 +home @outside <!-- id:blk_00000000000000a4 -->\n"
              "- [ ] renew passport due:2026-03-09 <!-- id:blk_00000000000000a5 -->\n"
              "- [ ] buy seeds +garden +spring @shop <!-- id:blk_00000000000000a6 -->\n"
              "- [x] order garden hose <!-- id:blk_00000000000000a7 -->\n");
        sync();
    }

    // A failed build is recorded without stopping the test, and the empty string returned then
    // also fails the caller's comparison, under that case's trace.
    std::string block(std::string_view prompt, TaskQueryKind kind) {
        auto built = build_task_index_context(db(), vault(), prompt, kind, "2026-03-01");
        EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().to_string());
        return built.ok() ? built.value() : "";
    }
};

// Each entry in lines must bring its own newline, because the closing fence is appended directly
// after the last one.
std::string expected_block(std::string_view kind, size_t matched, size_t total, std::string_view lines) {
    return "## Deterministic Task Index Context\n"
           "Use this structured task-index context for the task request. Do not search attachments, books, receipts, "
           "or imported documents for this operation.\n"
           "- Query kind: " + std::string(kind) + "\n- Today: 2026-03-01\n- Matched tasks: " + std::to_string(matched) +
           " of " + std::to_string(total) + "\n```tasks\n" + std::string(lines) + "```";
}

TEST_F(TaskIndexContextTest, EachKind) {
    const std::string rent = "- [ ] pay rent due:2026-02-27 block:blk_00000000000000a1\n";
    const std::string taxes = "- [x] file taxes due:2026-02-28 block:blk_00000000000000a2\n";
    const std::string plumber = "- [ ] call plumber due:2026-03-01 block:blk_00000000000000a3\n";
    // The markers leave the description and come back as named fields: (A) becomes priority:A,
    // +home becomes projects:home and @outside becomes contexts:outside, with the block id last.
    const std::string fence =
        "- [ ] mend garden fence due:2026-03-08 priority:A projects:home contexts:outside block:blk_00000000000000a4\n";
    const std::string passport = "- [ ] renew passport due:2026-03-09 block:blk_00000000000000a5\n";
    const std::string seeds = "- [ ] buy seeds projects:garden,spring contexts:shop block:blk_00000000000000a6\n";
    const std::string hose = "- [x] order garden hose block:blk_00000000000000a7\n";
    struct Case {
        const char* prompt;
        TaskQueryKind kind;
        size_t matched;
        std::string lines;
        // Counts the checked tasks of the whole index, not those that would otherwise have
        // matched. It stays 2 for the text search although the checked hose task is listed there,
        // and is 0 when completed tasks are asked for. That same search leaves out the seeds task,
        // whose only garden is a project.
        size_t checked_excluded;
    };
    const Case cases[] = {
        // The checked task due yesterday is not overdue but counts as excluded.
        {"what tasks are overdue?", Overdue, 1, rent, 2},
        {"what is due today?", DueToday, 1, plumber, 2},
        // Both ends of the seven-day window are in, the day after is out.
        {"show my tasks for this week", Upcoming, 2, plumber + fence, 2},
        {"list pending tasks", Pending, 5, rent + plumber + fence + passport + seeds, 2},
        {"how many tasks?", AllOpen, 5, rent + plumber + fence + passport + seeds, 2},
        {"which tasks are done?", Completed, 2, taxes + hose, 0},
        // Content terms match descriptions by substring, checked tasks included.
        {"tasks about the GARDEN", TextSearch, 2, fence + hose, 2},
        // No content term: every open task.
        {"show tasks", TextSearch, 5, rent + plumber + fence + passport + seeds, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        // Capturing starts before the block is built and begins anew for each case, so exactly one
        // log line is expected.
        testing::LogCapture log;
        EXPECT_EQ(block(c.prompt, c.kind), expected_block(task_query_kind_name(c.kind), c.matched, 7, c.lines));
        EXPECT_EQ(log.lines(), testing::expected_lines({{"task_query",
                                                         "resolved",
                                                         {{"query_kind", std::string(task_query_kind_name(c.kind))},
                                                          {"today", "2026-03-01"},
                                                          {"total_tasks", "7"},
                                                          {"matched_tasks", std::to_string(c.matched)},
                                                          {"checked_excluded", std::to_string(c.checked_excluded)},
                                                          {"date_basis", "local_date"}}}}));
    }
}

TEST_F(TaskIndexContextTest, ListsAtMostTwentyFiveTasks) {
    std::string tasks = "---\ntype: tasks\n---\n\n";
    for (int i = 0; i < 30; ++i) tasks += "- [ ] chore " + std::to_string(i) + "\n";
    // Replaces the fixture's page, so after the sync the total is 30 and the seven earlier tasks
    // no longer count.
    write("tasks.md", tasks);
    sync();
    std::string text = block("list open tasks", Pending);
    EXPECT_NE(text.find("- Matched tasks: 30 of 30\n"), std::string::npos);
    size_t lines = 0;
    // The leading newline ties a match to the start of a line. Moving on by one character is
    // enough to pass the current match and still leaves the newline that begins the next one. The
    // closing line about omitted tasks has no checkbox, so it is not counted.
    for (size_t at = text.find("\n- [ ] chore "); at != std::string::npos; at = text.find("\n- [ ] chore ", at + 1)) ++lines;
    EXPECT_EQ(lines, 25u);
    EXPECT_TRUE(text.ends_with("\n- \xE2\x80\xA6 5 more matched tasks omitted by task context budget\n```")) << text;
}

// The block built from every task parsed in full is the oracle: the same text and the same log
// line for every kind, on lines that reach each rule of the grammar.
TEST_F(TaskIndexContextTest, AgreesWithTheFullCollection) {
    std::string page = "---\ntype: tasks\n---\n\n";
    // The different moduli mix checked state, priority, leading date, due date and project in many
    // combinations. For i = 4 the line is "- [ ] (B) chore 4 due:2026-02-25": 4 % 9 is below 5, so
    // the day is 2026-02-2 followed by 5. Remainders 5 to 8 give 2026-03-06 to 2026-03-09, so
    // dates fall on both sides of today.
    for (int i = 0; i < 40; ++i) {
        const std::string day = (i % 9 < 5 ? "2026-02-2" : "2026-03-0") + std::to_string(i % 9 + 1);
        page += "- [" + std::string(i % 3 ? " " : "x") + "] " + (i % 4 ? "" : "(B) ") + (i % 7 ? "" : day + " ") +
                "chore " + std::to_string(i) + (i % 5 ? " due:" + day : "") + (i % 6 ? "" : " +garden") + "\n";
    }
    page += "- [ ] gar<!-- id:blk_00000000000000f1 -->den joined by a comment\n"
            "- [ ] caf\xC3\xA9 garden due:2026-03-02\n"
            "- [ ]  chore   1 due:2026-02-22\n"  // the same task as one above once blanks collapse
            "- [ ] (A) 2026-02-20 garden gate due:2026-03-03 due:2026-03-04\n"
            "- [x] gardening done due:2026-02-20\n"
            "- [ ] budget+garden @garden\n";
    write("notes/chores.md", page);
    write("tasks.md", "- [ ] chore 1 due:2026-02-21\n- [ ] root task due:2026-03-05 +budget\n");
    write("notes/plain.md", "A note, no task page.\n\n- [ ] a list item of it\n");
    sync();

    const std::pair<const char*, TaskQueryKind> questions[] = {
        {"what is overdue?", Overdue},        {"due today?", DueToday},   {"this week", Upcoming},
        {"pending", Pending},                 {"done?", Completed},       {"all open", AllOpen},
        {"tasks about the garden", TextSearch}, {"budget or chores", TextSearch}, {"show tasks", TextSearch},
    };
    auto compare = [&] {
        for (const auto& [prompt, kind] : questions) {
            SCOPED_TRACE(prompt);
            // Collected anew for every question, because the rows change between calls of compare.
            // It runs before the capture starts, so anything logged while collecting stays out of
            // the expected lines.
            auto all = collect_tasks(db(), vault());
            ASSERT_TRUE(all.ok());
            testing::LogCapture oracle_log;
            const std::string expected = task_index_block(all.value(), prompt, kind, "2026-03-01");
            // Copied before the second capture begins, which keeps the oracle's log line apart
            // from the one under test.
            const auto expected_log = oracle_log.lines();
            testing::LogCapture log;
            EXPECT_EQ(block(prompt, kind), expected);
            EXPECT_EQ(log.lines(), expected_log);
        }
    };
    compare();
    // Rows whose positions run against their stored order: which of two duplicates is kept, and
    // the order among equal dates, follow the positions.
    ASSERT_OK(execute_statements(db(), "UPDATE blocks SET position = 1000 - position WHERE block_type = 'list-item'"));
    compare();
    // Rows of other pages among a task page's rows: each page keeps exactly its own list items,
    // whether the other page is a task page or not.
    for (const char* move : {"UPDATE blocks SET page_id = (SELECT page_id FROM files WHERE file_path LIKE "
                             "'%/tasks.md') WHERE content LIKE '- [ ] (B) chore 4 %'",
                             "UPDATE blocks SET page_id = (SELECT page_id FROM files WHERE file_path LIKE "
                             "'%/plain.md') WHERE content LIKE '- [ ] chore 5%'"}) {
        SCOPED_TRACE(move);
        ASSERT_OK(execute_statements(db(), move));
        // Exactly one row must have moved. If a pattern matched nothing, compare would pass again
        // on unchanged data and prove nothing about moved rows.
        ASSERT_EQ(sqlite3_changes(&db()), 1);
        compare();
    }
}

// The last day of the window is today plus seven: 2026-12-28 reaches 2027-01-04, and 2028-02-25
// reaches 2028-03-03 because February has 29 days that year.
TEST(TaskIndexBlock, WeekEndCrossesMonthsAndYears) {
    TaskItem due;
    due.blockId = "blk_1";
    due.description = "x";
    struct Case {
        const char* today;
        const char* due;
        bool upcoming;
    };
    const Case cases[] = {
        {"2026-12-28", "2027-01-04", true},
        {"2026-12-28", "2027-01-05", false},
        {"2028-02-25", "2028-03-03", true},  // leap year: Feb 29 counts
        {"2028-02-25", "2028-03-04", false},
        {"2026-13-45", "9999-12-31", true},  // today is no date: no upper bound
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.due);
        // The one task is reused with a new date per case, so the total is 1 throughout and just
        // the matched count can vary.
        due.effectiveDueDate = c.due;
        std::string text = task_index_block({due}, "", Upcoming, c.today);
        EXPECT_EQ(text.find("- Matched tasks: 1 of 1") != std::string::npos, c.upcoming);
    }
}

}  // namespace
}  // namespace halvo
