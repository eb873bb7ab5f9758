// Collecting the tasks of the vault from the index: every list item of every task page (pages of
// type "tasks" in any case, and the root "tasks.md"), duplicates dropped, sorted by due date then
// priority.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "notes/task_note_lines.h"
#include "state/app_state.h"
#include "tasks/task_line_facts.h"
#include "tasks/task_lines.h"

struct sqlite3;

namespace halvo {

// The tasks of every task page. Reads the index only; the caller holds the database lock.
// Error: the first database error.
Result<std::vector<TaskItem>> collect_tasks(sqlite3& db, const std::filesystem::path& vault);

// A task as collect_tasks finds it, before the full parse: the row of its block, the facts read
// from it, and whether the caller's mark (see collect_indexed_tasks) holds for its content.
struct IndexedTask {
    int64_t blockRow = 0;
    TaskLineFacts facts;
    bool marked = false;
};

// What collect_indexed_tasks finds: how many tasks collect_tasks would give, how many of them are
// checked, and those the caller keeps, in the order collect_tasks finds them before sorting (task
// pages, then blocks by position).
struct IndexedTasks {
    size_t total = 0;
    size_t checked = 0;
    std::vector<IndexedTask> kept;
};

// The tasks collect_tasks gives, with only their facts read; `mark`, when given, is asked about
// each task's content, and `keep`, when given, picks the tasks to return (all when not given).
// The block of a task is read back with indexed_task_block. Reads the index only; the caller
// holds the database lock and, to read blocks back from the same state, a read transaction.
// Error: the first database error (text that is not UTF-8 included).
Result<IndexedTasks> collect_indexed_tasks(sqlite3& db, const std::filesystem::path& vault,
                                           const std::function<bool(std::string_view)>& mark = {},
                                           const std::function<bool(const IndexedTask&)>& keep = {});

// The block id and content of an indexed task's row. Error: the database's, or "no block at row {n}".
Result<std::pair<std::string, std::string>> indexed_task_block(sqlite3& db, int64_t block_row);

// collect_tasks' order, which keeps found order among equals: by effective due date (none after
// every date), then by priority (none after every letter).
bool due_then_priority_before(const std::optional<std::string>& due_a, const std::optional<std::string>& priority_a,
                              const std::optional<std::string>& due_b, const std::optional<std::string>& priority_b);

// collect_tasks on the state's database and vault. Errors: "database not initialized", the
// collection's.
Result<std::vector<TaskItem>> load_vault_tasks(AppState& state);

// Open tasks whose effective due date is on or before `today` (compared as bytes).
std::vector<TaskItem> due_tasks(std::vector<TaskItem> tasks, std::string_view today);

}  // namespace halvo
