// The vault walk of synchronisation, and reading one note's text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace halvo {

// Every file under `notes_dir` whose extension is exactly "md", sorted component by component
// with each component compared by its bytes (so "a/b.md" sorts before "a-b.md"). Folders named
// "_halvo", "_templates", ".trash", ".git" or "assets" are not entered at any depth; symbolic
// links to folders are followed, and a link back into a folder the walk is inside is not entered
// again. Never fails: folders or entries that cannot be read contribute nothing.
std::vector<std::filesystem::path> list_markdown_files(const std::filesystem::path& notes_dir);

// The whole file as UTF-8 text. Error "reading {path}" (path as lossy text) whose cause is the
// system's text, or "stream did not contain valid UTF-8" for bytes that are not UTF-8.
Result<std::string> read_note_text(const std::filesystem::path& path);

// Succeeds when `notes_dir` is a folder (following links). Error "notes folder not found: {path}",
// so a vault on a drive that is not mounted never reads as an empty vault.
Result<void> require_notes_folder(const std::filesystem::path& notes_dir);

}  // namespace halvo
