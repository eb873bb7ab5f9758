// The deterministic task-index block of a task question: every task of the vault filtered by the
// question's kind and written as a fixed Markdown block placed in front of the prompt, so the
// model answers from the index instead of searching notes or attachments.
//
// Reads the index only (no vault file is opened). The caller holds the database lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "runs/intent_resolution.h"
#include "tasks/task_lines.h"

struct sqlite3;

namespace halvo {

// The block for today's local date; logs INFO task_query.resolved. Error: the task collection's.
Result<std::string> build_task_index_context(sqlite3& db, const std::filesystem::path& vault, std::string_view user_prompt,
                                             TaskQueryKind kind);

// The same for a given today ("%Y-%m-%d"); the week end is today plus 7 days (left open when
// today is not a date). Gives what task_index_block gives over collect_tasks, but parses in full
// only the tasks it lists (and, for a text search, those whose line holds a term).
Result<std::string> build_task_index_context(sqlite3& db, const std::filesystem::path& vault, std::string_view user_prompt,
                                             TaskQueryKind kind, std::string_view today);

// The block over already collected tasks, with the counts logged as above. (Slower: every task is
// parsed in full before it comes here.)
std::string task_index_block(const std::vector<TaskItem>& tasks, std::string_view user_prompt, TaskQueryKind kind,
                             std::string_view today);

}  // namespace halvo
