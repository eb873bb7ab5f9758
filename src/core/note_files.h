// The file primitives every note write goes through.
//
// A note is replaced in place (its permission bits kept, and through a symbolic link at the file
// the link resolves to, so the link stays a link), and created or moved without ever replacing
// anything: a file that appeared at the target since the caller chose it stays as it was and the
// write fails with the system's text ("File exists").
//
// Each write goes through a new temporary file in the target's folder that is flushed before it
// takes the target's name, so a crash leaves the old note or the new one, never a part.
// Any thread may call these; callers serialise writes to one note (the database lock).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.h"

namespace halvo {

// Replaces the text of the note at `path`. When `path` is a symbolic link the file it resolves to
// is written and the link left alone; the file keeps its permission bits. A missing note is
// created as by create_note_file. Errors: "{path} is read-only" (require_writable_note: nothing
// written); "writing tmp {tmp}", "renaming {tmp} -> {target}" (the cause is the system's text);
// the temporary file is removed on failure.
Result<void> replace_note_file(const std::filesystem::path& path, std::string_view text);

// Refuses an existing note that its own permissions (mode bits, owner, an immutable flag, a
// read-only file system) forbid us to write, links followed: the rename of an atomic write needs
// only the folder's permission, so it would otherwise replace a file its owner made read-only, or
// make another user's note ours. Asked of the kernel for this process's ids (root may write
// anything). A missing file passes, and so does a check that fails for another reason (the write
// then reports it). Error: "{path} is read-only" (the path as given).
Result<void> require_writable_note(const std::filesystem::path& path);

// Creates the note at `path` with `text` (permission bits 0666 less the umask). Fails, leaving
// whatever is there untouched, when anything exists at `path`: the error's message is the
// system's text ("File exists"). The folder must exist. Other errors as replace_note_file.
Result<void> create_note_file(const std::filesystem::path& path, std::string_view text);

// Renames `from` to `to`, failing with the system's text ("File exists") when anything exists at
// `to`; `from` then stays where it was.
Result<void> move_note_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces the text of a note that was just moved from `from` to `to`, as replace_note_file does.
// When the text cannot be written there (a full disk, a path at the system's length limit)
// the note is moved back to `from`, so the failed write leaves it where it was, under the path its
// index row names. Errors: those of replace_note_file.
Result<void> replace_moved_note_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                     std::string_view text);

// Whether anything is at `path`, a dangling symbolic link included (where a create would fail).
bool entry_exists(const std::filesystem::path& path);

// Test seam: when set, called with the target just before create_note_file or move_note_file
// places a file there, so a test can put a file at the target in that window.
void set_note_placement_hook(std::function<void(const std::filesystem::path& target)> hook);

}  // namespace halvo
