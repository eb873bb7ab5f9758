// Whether a synchronisation would change anything for a set of notes, without running one.
//
// Synchronisation counts a note as changed exactly when the SHA-256 of its text differs from the
// `content_hash` of its `files` row; since that hash is taken after the ids are written back, a
// note the synchronisation itself rewrote reads as unchanged. The watcher uses this to let the
// events of its own write-backs (and of writes that restore what the index holds) pass without
// another run.
#pragma once

#include <filesystem>
#include <set>

#include "core/result.h"

struct sqlite3;

namespace halvo {

// True when every path is either a note whose text hashes to its `files` row's content_hash, or
// absent from disk and from `files`. False as soon as one is not: a note without a row, a row
// without a note, a different hash, or a file that cannot be read as UTF-8 text (left for the
// synchronisation to report). Paths are matched against `file_path` as text, the way
// synchronisation stores them. Runs with the caller's database lock held.
// Error: the database's.
Result<bool> notes_match_index(sqlite3& db, const std::set<std::filesystem::path>& notes);

}  // namespace halvo
