// The task-line grammar of the note format: a checklist line "- [ ] text" or "- [x] text" with
// an optional "(A)" priority, an optional leading date, "+project", "@context" and "key:value"
// pairs ("due", "t", "done" kept).
//
// The patterns are compiled once per process and shared read-only. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/regex.h"

namespace halvo {

const Regex& TASK_LINE_RE();
const Regex& PRIORITY_RE();
const Regex& CREATED_DATE_RE();
const Regex& KEY_VALUE_RE();
const Regex& PROJECT_RE();
const Regex& CONTEXT_RE();

struct TaskItem {
    std::string blockId;
    std::optional<std::string> sourcePageId;
    std::optional<std::string> sourcePageTitle;
    std::string sourceLine;
    bool checked = false;
    std::optional<std::string> priority;
    std::optional<std::string> created;
    std::string description;
    std::vector<std::string> projects;
    std::vector<std::string> contexts;
    std::optional<std::string> dueDate;
    std::optional<std::string> effectiveDueDate;
    std::optional<std::string> dueTime;
    std::optional<std::string> doneDate;
    bool operator==(const TaskItem&) const = default;
};

// Keys in field order, absent values as null.
nlohmann::ordered_json to_json(const TaskItem& task);

// The task a list item's content holds, or none when it is not a task line. `blockId` and the
// source page fields are left empty.
std::optional<TaskItem> parse_task_line(std::string_view content);

// Two items with the same key are one task: HTML comments removed, white space collapsed.
std::string task_duplicate_key(std::string_view content);

// task_duplicate_key(content) appended to `out`; ASCII lines without comments take no copy of
// their own.
void append_task_duplicate_key(std::string_view content, std::string& out);

}  // namespace halvo
