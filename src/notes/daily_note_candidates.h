// Finding the vault's daily notes: every Markdown file (the layout walk) that daily_date_of_note
// dates. Each file's reading is cached by path, inode, size and change time, so a repeated walk
// stats the vault and reads only the files that changed.
//
// Any thread may call these; the cache is shared behind its own lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "notes/daily_note_dates.h"

namespace halvo {

struct DailyNoteCandidate {
    std::filesystem::path path;           // absolute
    std::string relative;                 // vault-relative text ("/"-separated)
    std::optional<std::string> title;     // the front matter's "title" when a string
    CalendarDate date;
    bool hasTitle = false;
    bool typeIsDailyNote = false;
    bool frontMatterDateMatches = false;
};

// What a file that cannot be read (read_note_bytes fails: no permission, not a regular file, too
// large) or is not UTF-8 means to the walk.
enum class UnreadableNotes {
    Fail,          // the walk fails with the read's text, which names the file (the migrations)
    DateByPath,    // an untyped note dated by its path; a failed read is logged (the journal commands)
};

// Candidates in walk order. Files are read with read_note_bytes, so a FIFO never blocks the walk.
// Errors (UnreadableNotes::Fail only): the first read failure (read_note_file.h's texts, which
// name the file) or "reading {path}" whose cause is "stream did not contain valid UTF-8".
Result<std::vector<DailyNoteCandidate>> collect_daily_note_candidates(const std::filesystem::path& vault,
                                                                      UnreadableNotes unreadable = UnreadableNotes::Fail);

// The front matter's "type" entry of the note at `path` when it is a string (untrimmed), answered
// from the same cache. Errors: the read's (read_note_file.h); "reading {path}" whose cause is
// "stream did not contain valid UTF-8".
Result<std::optional<std::string>> cached_note_type(const std::filesystem::path& path);

// Number of files read (not answered from the cache) since the process started; for benchmarks.
size_t daily_note_files_read();

}  // namespace halvo
