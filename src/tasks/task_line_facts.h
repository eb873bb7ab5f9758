// The fields of a task line that filtering and ordering tasks need (checked state, priority,
// effective due date) read in one pass over the line, without the full grammar's regular
// expressions and copies. Gives exactly what parse_task_line gives for those fields: lines of
// plain printable ASCII are read directly, any other line goes through parse_task_line.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvo {

struct TaskLineFacts {
    bool checked = false;
    std::optional<std::string> priority;
    std::optional<std::string> effectiveDueDate;

    bool operator==(const TaskLineFacts&) const = default;
};

// The facts of the task a list item's content holds, or none when it is not a task line (exactly
// when parse_task_line gives none).
std::optional<TaskLineFacts> task_line_facts(std::string_view content);

// The same, and when the content is a task its duplicate key (task_duplicate_key) appended to
// `key`; the common line (printable ASCII, single blanks, no comment) is read once.
std::optional<TaskLineFacts> task_line_facts(std::string_view content, std::string& key);

// The content with white space trimmed, id comments removed, and trimmed again: TaskItem's
// sourceLine. Every run of letters and digits in the task's description is found in this line
// (what the grammar removes from it ends at white space or at the line's end).
std::string task_source_line(std::string_view content);

}  // namespace halvo
