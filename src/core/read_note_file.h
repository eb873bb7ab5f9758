// Reading one note, template or task file: the single guarded read every command and the
// synchronisation go through, so a FIFO, a device or an endless file named like a note can
// neither block a command (often one holding the database lock) nor exhaust memory.
//
// Any thread may call these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace halvo {

// The largest note read: far above any hand-written note, small enough that a runaway file (or a
// link to /dev/zero) is refused before it fills memory.
inline constexpr uint64_t k_max_note_bytes = uint64_t(64) << 20;
inline constexpr const char* k_not_a_regular_file_text = " is not a regular file";
inline constexpr const char* k_note_too_large_text = " is larger than 64 MiB";

// The whole file's bytes. Only a regular file (after following links) is read: it is opened
// without waiting, so a FIFO, device or socket is refused at once instead of blocking. Every error
// names the file (its path, invalid UTF-8 replaced by U+FFFD):
// "{path} is not a regular file"; "{path} is larger than 64 MiB" (k_max_note_bytes, also for a
// file that grows past it while read); "reading {path}" whose cause is the system's text
// ("Permission denied", "No such file or directory", "Is a directory").
Result<std::string> read_note_bytes(const std::filesystem::path& path);

// The same read for a walk that passes over what is not a note: none when read_note_bytes would
// refuse the file for what it is (not a regular file, over 64 MiB). Other errors as read_note_bytes.
Result<std::optional<std::string>> read_note_bytes_or_skip(const std::filesystem::path& path);

// read_note_bytes, and the bytes must be UTF-8: otherwise "reading {path}" whose cause is "stream
// did not contain valid UTF-8".
Result<std::string> read_note_text(const std::filesystem::path& path);

}  // namespace halvo
