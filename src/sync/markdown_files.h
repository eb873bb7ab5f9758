// The vault walk of synchronisation, and reading one note's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace halvo {

// Every file under `notes_dir` that walk_vault (vault_walk.h) reports as named like a note, in
// walk order, which is path order: component by component, each component compared by its bytes
// (so "a/b.md" sorts before "a-b.md"). Files that are not regular (a FIFO, a device, a dangling
// link) are listed too, so synchronisation reports each as an error; read_note_text refuses them.
// Never fails: folders or entries that cannot be read contribute nothing.
std::vector<std::filesystem::path> list_markdown_files(const std::filesystem::path& notes_dir);

// The largest note read, so a huge file (or one that never ends) cannot exhaust memory.
inline constexpr uint64_t k_max_note_bytes = uint64_t(64) << 20;
inline constexpr const char* k_not_a_regular_file_text = " is not a regular file";
inline constexpr const char* k_note_too_large_text = " is larger than 64 MiB";

// The whole file as UTF-8 text. Only a regular file (after following links) is read, without
// waiting: a FIFO, device or socket named like a note is refused at once. Errors (path as lossy
// text): "{path} is not a regular file"; "{path} is larger than 64 MiB" (k_max_note_bytes);
// "reading {path}" whose cause is the system's text or "stream did not contain valid UTF-8".
Result<std::string> read_note_text(const std::filesystem::path& path);

// Succeeds when `notes_dir` is a folder (following links). Error "notes folder not found: {path}",
// so a vault on a drive that is not mounted never reads as an empty vault.
Result<void> require_notes_folder(const std::filesystem::path& notes_dir);

}  // namespace halvo
