// Lines of the root task note: which note it is, completed lines and their done dates.
// Pure functions, but for root_file_in_any_case, which reads the vault folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvo {

// Whether `path` is the root task note: its file name is "tasks.md" in any ASCII case and its
// folder is `vault` (compared as paths).
bool is_tasks_note_file(const std::filesystem::path& path, const std::filesystem::path& vault);

// The entry of `vault` itself (not a subfolder) named `name` (lower case) in any ASCII letter case,
// whatever its type: `name` as given when it is there, else the first such name in byte order.
// None when there is none or the folder cannot be read. So "tasks.md" finds "Tasks.md", the file
// is_tasks_note_file takes for the root task note.
std::optional<std::filesystem::path> root_file_in_any_case(const std::filesystem::path& vault, std::string_view name);

// The text cut after each line break, each piece keeping its break: "\r\n", "\n", or a lone "\r"
// (files saved with old Mac line endings), so every ending splits lines alike. A text without a
// final break ends in a piece without one; an empty text has no pieces.
std::vector<std::string_view> line_pieces(std::string_view text);

// (text, ending) of one line piece; the ending is "\r\n", "\n", a lone final "\r", or empty.
std::pair<std::string_view, std::string_view> split_line_ending(std::string_view piece);

// "-", blanks or tabs, "[x]" or "[X]", then a blank or tab; nothing before the "-".
bool is_checked_task_line(std::string_view text);

// The rest of the first white-space-separated word starting "done:", when not empty.
std::optional<std::string> find_done_date(std::string_view text);

// The text with " done:{date}" added, before a trailing id comment when there is one.
std::string stamp_done_date(std::string_view text, std::string_view date);

// Every completed line without a done date stamped with `today`, each line keeping its ending;
// answers the new text and the number of lines stamped.
std::pair<std::string, size_t> stamp_missing_done_dates(std::string_view text, std::string_view today);

}  // namespace halvo
