// The vault walk of synchronisation; a note's text is read with read_note_text (read_note_file.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/read_note_file.h"  // read_note_text, k_max_note_bytes: the one guarded note read
#include "core/result.h"

namespace halvo {

// Every file under `notes_dir` that walk_vault (vault_walk.h) reports as named like a note, in
// walk order, which is path order: component by component, each component compared by its bytes
// (so "a/b.md" sorts before "a-b.md"). Files that are not regular (a FIFO, a device, a dangling
// link) are listed too, so synchronisation reports each as an error; read_note_text refuses them.
// Never fails: folders or entries that cannot be read contribute nothing.
std::vector<std::filesystem::path> list_markdown_files(const std::filesystem::path& notes_dir);

// Succeeds when `notes_dir` is a folder (following links). Error "notes folder not found: {path}",
// so a vault on a drive that is not mounted never reads as an empty vault.
Result<void> require_notes_folder(const std::filesystem::path& notes_dir);

}  // namespace halvo
