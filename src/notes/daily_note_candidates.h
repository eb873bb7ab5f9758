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

// A file a walk left out because it cannot be read or is not UTF-8.
struct SkippedNote {
    std::filesystem::path path;  // absolute
    std::string relative;        // vault-relative text ("/"-separated)
    Error error;                 // read_note_file.h's texts, or "reading {path}" whose cause is
                                 // "stream did not contain valid UTF-8"; each names the file
};

// What a file that cannot be read (read_note_bytes fails: no permission, not a regular file, too
// large) or is not UTF-8 means to the walk.
enum class UnreadableNotes {
    Fail,          // the walk fails with the read's text, which names the file
    DateByPath,    // an untyped note dated by its path; a failed read is logged (the journal commands)
    Skip,          // left out, logged and added to `skipped` (the migrations: one bad file must not
                   // hide what can be done with the others, and is never moved)
};

// Candidates in walk order. Files are read with read_note_bytes, so a FIFO never blocks the walk.
// `skipped`, when given, receives the files UnreadableNotes::Skip left out, in walk order.
// Errors (UnreadableNotes::Fail only): the first read failure (read_note_file.h's texts, which
// name the file) or "reading {path}" whose cause is "stream did not contain valid UTF-8".
Result<std::vector<DailyNoteCandidate>> collect_daily_note_candidates(const std::filesystem::path& vault,
                                                                      UnreadableNotes unreadable = UnreadableNotes::Fail,
                                                                      std::vector<SkippedNote>* skipped = nullptr);

// Logs `path` as left out of a walk ("unreadable_note_skipped") and adds it to `skipped` when given.
void record_skipped_note(const std::filesystem::path& vault, const std::filesystem::path& path, Error error,
                         std::vector<SkippedNote>* skipped);

// The front matter's "type" entry of the note at `path` when it is a string (untrimmed), answered
// from the same cache. Errors: the read's (read_note_file.h); "reading {path}" whose cause is
// "stream did not contain valid UTF-8".
Result<std::optional<std::string>> cached_note_type(const std::filesystem::path& path);

// Number of files read (not answered from the cache) since the process started; for benchmarks.
size_t daily_note_files_read();

}  // namespace halvo
