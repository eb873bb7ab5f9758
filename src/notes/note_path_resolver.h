// Where a note is to be written in the vault. Every note write asks resolve_note_path first.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "config/halvo_config.h"

namespace halvo {

// The absolute path the note goes to. An existing note reached through a symbolic link below the
// vault (LinkedNoteCheck: the note's file is a link, or lies in a folder reached through one)
// stays at `current`, whatever its title or type. Otherwise it follows the vault's effective layout:
// - daily notes (a page type in DAILY_NOTE_KINDS): managed layout daily/<Y>/<m>/<date>.md for a
//   title that is a date, else a numbered "{title}.md" in the vault folder; preserved layout the
//   current path, else the path of the vault's daily-note format;
// - other notes: the type's page folder (managed) or the current file's folder (preserved; the
//   vault folder for a new note or one whose folder resolves, symbolic links followed, outside the
//   vault), with the preferred file name or the sanitised title, numbered until a free name.
// A candidate equal to `current` is always accepted. A name counts as taken when anything exists
// there (a dangling link included) or when the folder holds another entry whose name differs from
// it only by case.
//
// `config` is a copy of the configuration; `vault` is the absolute vault folder; `current` is the
// note's absolute path as indexed. Reads the file system, writes nothing; any thread may call it.
//
// Failures (the error's message):
//   "invalid preferred file name" - the preferred name holds "/", "\" or NUL, or is "." or "..";
//   "unable to resolve note file path" - managed layout, a type that is a daily kind only once
//       lower-cased;
//   "unable to allocate unique markdown file path" - 1000 candidates all taken;
//   "invalid daily note date: {title}" - preserved layout, new daily note, title not a date;
//   "daily note already exists at {relative path}" - preserved layout, new daily note, path taken.
Result<std::filesystem::path> resolve_note_path(const HalvoConfig& config,
                                                const std::filesystem::path& vault,
                                                std::string_view title,
                                                std::optional<std::string_view> page_type,
                                                const std::optional<std::filesystem::path>& current,
                                                std::optional<std::string_view> preferred_file_name);

// Whether a caller-chosen file name stays inside its folder: not empty, no "/", "\" or NUL, and
// neither "." nor "..".
bool is_safe_file_name(std::string_view name);

}  // namespace halvo
