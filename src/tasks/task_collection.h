// Collecting the tasks of the vault from the index: every list item of every task page (pages of
// type "tasks" in any case, and the root "tasks.md"), duplicates dropped, sorted by due date then
// priority.
#pragma once

#include <filesystem>
#include <string_view>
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

// A task as collect_tasks finds it, before the full parse: its block, the block's content and the
// facts read from it.
struct IndexedTask {
    std::string blockId;
    std::string content;
    TaskLineFacts facts;
};

// The tasks collect_tasks gives, as indexed tasks, in the order it finds them before sorting (task
// pages, then blocks by position); parse_task_line(content) with blockId set is collect_tasks'
// item but for the source page fields. Reads the index only; the caller holds the database lock.
// Error: the first database error.
Result<std::vector<IndexedTask>> collect_indexed_tasks(sqlite3& db, const std::filesystem::path& vault);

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
