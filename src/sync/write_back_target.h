// Where a note's rewritten text (its new id comments) may be written.
//
// A note reached through a symbolic link must never be replaced by a regular file (the rename of
// an atomic write would put a plain file where the link was), and a note whose real file lies
// outside the vault belongs to someone else and is never written. Reads the file system only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace halvo {

// The path to write `note_path` (a file found under `notes_dir`) back to, or none when it must be
// left alone:
// - a note reached without any link inside the vault: `note_path` itself;
// - a note reached through a link whose real file is inside the vault but where the vault walk
//   does not find it under its own name (an "assets" folder, say): that real file;
// - a note whose real file the walk also finds under its own name: none, since that path's own
//   sync writes its ids (two writers would hand the same blocks new ids in turn, forever);
// - a note whose real file is outside the vault, or that cannot be resolved: none.
std::optional<std::filesystem::path> write_back_target(const std::filesystem::path& notes_dir,
                                                       const std::filesystem::path& note_path);

// True when `note_path` (found under `notes_dir`) reaches its file through a symbolic link below
// the vault folder; `vault_real` is the canonical form of `notes_dir`. A path that cannot be
// resolved counts as linked.
bool reached_through_link(const std::filesystem::path& notes_dir, const std::filesystem::path& vault_real,
                          const std::filesystem::path& note_path);

// Writes `parsed` (the note's text with its new id comments) where write_back_target allows, when
// it differs from `read`, the text the note was parsed from. A file whose bytes on disk are no
// longer `read` (edited since it was read) is left alone for the next run. Answers the text the
// file holds afterwards as far as the note's rows are concerned: `parsed` when written, else `read`.
// Error: "writing back {path}" (the cause is write_atomic's error).
Result<const std::string*> write_back_note(const std::filesystem::path& notes_dir, const std::filesystem::path& path,
                                           const std::string& read, const std::string& parsed);

}  // namespace halvo
