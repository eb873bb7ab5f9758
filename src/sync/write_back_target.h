// Where a note's rewritten text (its new id comments) may be written.
//
// A note reached through a symbolic link must never be replaced by a regular file (the rename of
// an atomic write would put a plain file where the link was), and a note whose real file lies
// outside the vault belongs to someone else and is never written. Only write_back_note writes;
// the rest reads the file system.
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

// reached_through_link for the notes of one vault, its folder resolved once. A note write or move
// leaves such a note where it is: moving it would move the link, or take the file out of the
// folder the link leads to (which may lie outside the vault). A vault folder that cannot be
// resolved counts every note as linked.
class LinkedNoteCheck {
public:
    explicit LinkedNoteCheck(const std::filesystem::path& notes_dir);
    bool linked(const std::filesystem::path& note_path) const;

private:
    std::filesystem::path m_notes_dir;
    std::error_code m_error;
    std::filesystem::path m_real;
};

// What write_back_note did.
struct WriteBack {
    // The text the file holds afterwards as far as the note's rows are concerned: the `parsed`
    // given when it was written, else the `read` given. Points at the caller's string.
    const std::string* text = nullptr;
    // Set when the note's own permissions forbid the write ("{path} is read-only"): the file is
    // left as it was, and the caller indexes the text as read and reports this.
    std::optional<Error> refused;
};

// Writes `parsed` (the note's text with its new id comments) where write_back_target allows, when
// it differs from `read`, the text the note was parsed from, in place (replace_note_file: the file
// keeps its permission bits, a link stays a link). A file whose bytes on disk are no longer `read`
// (edited since it was read) is left alone for the next run, and so is a read-only one (`refused`).
// Error: "writing back {path}" (the cause is the write's error).
Result<WriteBack> write_back_note(const std::filesystem::path& notes_dir, const std::filesystem::path& path,
                                  const std::string& read, const std::string& parsed);

}  // namespace halvo
