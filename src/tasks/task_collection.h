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
#include "tasks/task_lines.h"

struct sqlite3;

namespace halvo {

// The tasks of every task page. Reads the index only; the caller holds the database lock.
// Error: the first database error.
Result<std::vector<TaskItem>> collect_tasks(sqlite3& db, const std::filesystem::path& vault);

// collect_tasks on the state's database and vault. Errors: "database not initialized", the
// collection's.
Result<std::vector<TaskItem>> load_vault_tasks(AppState& state);

// Open tasks whose effective due date is on or before `today` (compared as bytes).
std::vector<TaskItem> due_tasks(std::vector<TaskItem> tasks, std::string_view today);

}  // namespace halvo
