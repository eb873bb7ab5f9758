// Task archiving: moving completed lines of the root "tasks.md" into the root "done.md" under a
// section per day, with a backup of the task note in ".trash". Both names are taken in any ASCII
// letter case, the lower-case one first when two spellings are there (root_file_in_any_case); a
// missing archive is created as "done.md". The read-modify-write of both notes holds the database
// lock, so no other note write in the process falls between.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "notes/note_writer.h"

namespace halvo {

struct ArchiveTasksResult {
    size_t movedCount = 0;
    size_t stampedCount = 0;
    std::optional<NotePage> tasksNote;
    std::string archiveFilePath;
};

nlohmann::ordered_json to_json(const ArchiveTasksResult& result);

enum class ArchiveRule {
    AllCompleted,    // every completed line moves
    StaleCompleted,  // undated completed lines get today's date; lines done 3+ days ago move
};

// "tasks.md" and "done.md" are read with read_note_text (never blocking, even with the lock held);
// lines end at "\r\n", "\n" or a lone "\r", and each note is written back in its own line ending.
// Errors: the guarded read's texts (which name the file), the file system's and the atomic write's
// texts, "database not initialized", the re-index's and load_note_at_path's texts. Both notes are
// written or neither: when "tasks.md" cannot be replaced, "done.md" gets its earlier text back (or
// is removed again), so a retry never archives a line twice.
Result<ArchiveTasksResult> archive_tasks(AppState& state, ArchiveRule rule);

// Writes `text` to ".trash/tasks.md.backup", replacing an earlier backup.
Result<void> backup_tasks_note(const std::filesystem::path& vault, std::string_view text);

// The new "done.md": `existing` with the lines added under "## {section}" in its own line ending
// (line_ending_of), or a new note with "\n" endings.
std::string build_done_note(const std::optional<std::string>& existing, std::string_view section,
                            const std::vector<std::string>& lines);

// The new body of "done.md" with the lines added under "## {section}"; its lines are cut at every
// ending ("\r\n", "\n", a lone "\r") and written back in the body's own (line_ending_of).
std::string write_done_archive(std::string_view body, std::string_view section, const std::vector<std::string>& lines);

}  // namespace halvo
