// The task-line grammar.
#include "tasks/task_lines.h"

#include <gtest/gtest.h>

#include "tasks/task_collection.h"

namespace halvo {
namespace {

// Each line misses the grammar by one detail: the case or choice of the letter in the box, the
// bullet, the blank after it, or the text after the box. A trailing blank does not count as text,
// so "- [ ] " fails just as "- [ ]" does.
TEST(TaskLinesTest, NotTasks) {
    for (const char* line : {"- [X] capital", "* [ ] star", "-[ ] no blank", "- [ ]", "- [ ] ", "- [y] other box"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(parse_task_line(line).has_value());
    }
}

// Each row compares a whole parsed item, so a word that leaves the description has to turn up in
// its field or be dropped on purpose. S() means the field must be absent, which differs from an
// empty string.
TEST(TaskLinesTest, Grammar) {
    struct Case {
        const char* line;
        const char* description;
        std::optional<std::string> priority, created, due, effective, time, done;
        std::vector<std::string> projects, contexts;
    };
    using S = std::optional<std::string>;
    const Case cases[] = {
        {"- [ ] (A) 2026-01-05 Call Bob +work @phone due:2026-01-09 t:10:00", "Call Bob", "A", "2026-01-05",
         "2026-01-09", "2026-01-09", "10:00", S(), {"work"}, {"phone"}},
        {"- [ ] 2026-01-05 (A) dated first", "(A) dated first", S(), "2026-01-05", S(), "2026-01-05", S(), S(), {}, {}},
        {"- [ ] (A)", "(A)", S(), S(), S(), S(), S(), S(), {}, {}},
        {"- [ ] (a) lower", "(a) lower", S(), S(), S(), S(), S(), S(), {}, {}},
        {"- [ ] read https://example.com now", "read now", S(), S(), S(), S(), S(), S(), {}, {}},
        {"- [ ] mail bob@example.com", "mail bob", S(), S(), S(), S(), S(), S(), {}, {"example.com"}},
        {"- [ ] learn c++", "learn c", S(), S(), S(), S(), S(), S(), {"+"}, {}},
        {"- [ ] Due:2026 done: x", "Due:2026 done: x", S(), S(), S(), S(), S(), S(), {}, {}},
        {"- [x] twice due:1 due:2 done:2026-01-02 <!-- id:blk_1 -->", "twice", S(), S(), "2", "2", S(), "2026-01-02", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto task = parse_task_line(c.line);
        ASSERT_TRUE(task.has_value());
        EXPECT_EQ(task->description, c.description);
        EXPECT_EQ(task->priority, c.priority);
        EXPECT_EQ(task->created, c.created);
        EXPECT_EQ(task->dueDate, c.due);
        EXPECT_EQ(task->effectiveDueDate, c.effective);
        EXPECT_EQ(task->dueTime, c.time);
        EXPECT_EQ(task->doneDate, c.done);
        EXPECT_EQ(task->projects, c.projects);
        EXPECT_EQ(task->contexts, c.contexts);
    }
    // The source line loses the id comment together with the blank before it.
    EXPECT_EQ(parse_task_line("- [x] a <!-- id:blk_1 -->")->sourceLine, "- [x] a");
}

TEST(TaskLinesTest, DuplicateKeysAndDueFilter) {
    EXPECT_EQ(task_duplicate_key(" - [ ]  a <!-- id:blk_1 --> b <!-- x -->"), "- [ ] a b");
    // White space is Unicode's: tab to carriage return and the blank in ASCII (not the separators
    // 0x1C-0x1F), and the wide spaces beyond it.
    const std::pair<const char*, const char*> keys[] = {
        {"- [ ]\ta\v\fb\r\n c ", "- [ ] a b c"},
        {"- [ ] a\x1c\x1d b\x1f", "- [ ] a\x1c\x1d b\x1f"},
        {"- [ ]\xC2\xA0" "a\xE3\x80\x80\xE3\x80\x80" "b \xC2\x85", "- [ ] a b"},
        {"- [ ] caf\xC3\xA9  au\tlait", "- [ ] caf\xC3\xA9 au lait"},
        {" \t ", ""},
        {"- [ ] a  b\x7F", "- [ ] a b\x7F"},
        {"  - [ ] a <!-- x -->", "- [ ] a"},
    };
    // Both forms must give the same key, and the appending one must leave the text already in the
    // buffer alone.
    for (const auto& [content, key] : keys) {
        EXPECT_EQ(task_duplicate_key(content), key) << content;
        std::string appended = "earlier|";
        append_task_duplicate_key(content, appended);
        EXPECT_EQ(appended, "earlier|" + std::string(key)) << content;
    }
    // With the cutoff 2026-01-05, task 1 is too late and task 2 is checked, which leaves tasks 0
    // and 3. They come back in input order: "2026-01-0" compares lower but stays second.
    std::vector<TaskItem> tasks(4);
    tasks[0].effectiveDueDate = "2026-01-05";
    tasks[1].effectiveDueDate = "2026-01-06";
    tasks[2].effectiveDueDate = "2026-01-05";
    tasks[2].checked = true;
    tasks[3].effectiveDueDate = "2026-01-0";  // a prefix sorts first
    auto due = due_tasks(tasks, "2026-01-05");
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].effectiveDueDate, "2026-01-05");
    EXPECT_EQ(due[1].effectiveDueDate, "2026-01-0");
}

// The root is passed with its trailing slash. Letter case and a doubled slash make no difference,
// but a subfolder or a longer file name does.
TEST(TaskLinesTest, RootTaskNote) {
    struct Case {
        const char* path;
        bool want;
    };
    const Case cases[] = {{"/v/tasks.md", true}, {"/v/TASKS.MD", true}, {"/v//tasks.md", true},
                          {"/v/sub/tasks.md", false}, {"/v/tasks.md.bak", false}, {"/v/task.md", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_tasks_note_file(c.path, "/v/"), c.want);
    }
}

}  // namespace
}  // namespace halvo
