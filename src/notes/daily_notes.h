// Daily notes: opening (or creating from the "daily-note" template) the note of a day, and
// appending to today's note.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "notes/daily_note_dates.h"
#include "notes/note_writer.h"

namespace halvo {

// The day's note wherever the vault keeps it, created at the layout's place when there is none.
// A vault file that is not UTF-8 counts as an untyped note dated by its path. Errors:
// "invalid daily note date: {text}", "multiple daily notes already exist for {day}",
// "a non-daily note already exists with the title {day}", "daily note path is already occupied:
// {relative path}" (also when a file appears there meanwhile), "database not initialized", the
// template's, the file system's, load_note_at_path's.
Result<NotePage> open_or_create_daily_note(AppState& state, std::string_view day_text);

// The text of a new daily note for `day`: the template's front matter with title, type and date
// set, its body with "YYYY-MM-DD" replaced, a "# {day}" heading and a "## Journal" section ensured.
Result<std::string> daily_note_content(const std::filesystem::path& vault, const CalendarDate& day);

// Appends "{content}\n" on a new line at the end of today's note (created first when needed), in
// the note's own line ending (line_ending_of),
// holding the database lock from the read to the re-index, so no other note write in the process
// falls between. A note that cannot be read (not UTF-8 included) fails with the read's text and is
// left as it was.
Result<void> daily_append(AppState& state, std::string_view content);

}  // namespace halvo
