// File names and folders of notes: a title becomes a safe file name, a taken name gets a numbered
// successor, and each page type has its folder in the managed layout. Pure text computations; any
// thread may call them.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_name_fit.h"

namespace halvo {

// Page types that mark a daily note, compared after trimming, byte for byte.
inline constexpr std::array<std::string_view, 4> DAILY_NOTE_KINDS = {"daily-note", "daily", "journal",
                                                                      "journal-note"};

// True when the trimmed type equals one of DAILY_NOTE_KINDS exactly.
bool is_daily_note_kind(std::string_view page_type);

// A file-name stem for a title: trimmed, lower-cased, each space turned into "-", the characters
// / \ : * ? " < > | and all control characters below U+0020 (NUL included) removed, then the
// leading full stops removed (the stem never starts with "."), then cut at a character boundary so
// that the stem plus ".md" fits k_max_file_name_bytes. Never empty: "untitled" when nothing is left.
std::string sanitize_file_name(std::string_view title);

// The candidate name for attempt n: the name itself for n = 0, else "{stem}-{n+1}.{extension}",
// split at the last "." after the first character ("note" when there is no stem, "md" when there is
// no extension). A numbered name is cut at a character boundary of its stem to fit
// k_max_file_name_bytes.
std::string unique_file_name(std::string_view name, unsigned attempt);

// The folder of a page type in the managed layout, relative to the vault: "notes" without a type,
// the empty path (the vault itself) for "tasks", none for a daily-note kind (compared lower-cased),
// otherwise "notes/<sanitised lower-cased type>".
std::optional<std::filesystem::path> note_page_folder(std::optional<std::string_view> page_type);

}  // namespace halvo
