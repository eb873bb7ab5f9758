// Which layout a vault folder follows: detection from marker folders and from where its Markdown
// files lie, combined with the user's stored per-vault choice into one effective layout that every
// note placement consults.
//
// Everything here reads the file system, never fails and never writes. Any thread may call it.
// detect_vault_style alone keeps, per vault folder, what its last search found (under a lock of
// its own), and trusts it only while a few status queries show it still stands.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "config/halvo_config.h"
#include "sync/vault_walk.h"

namespace halvo {

// Who decides where notes live: the application ("halvo_managed") or the vault's own layout
// ("preserve_existing"). The stored choice and the effective mode are one type.
using VaultLayoutMode = VaultLayoutOwnership;

enum class DetectedVaultStyle { HalvoManaged, Logseq, Obsidian, Unknown };

// "halvo_managed", "logseq", "obsidian" or "unknown".
std::string_view detected_style_value(DetectedVaultStyle style);
// The text the UI shows, such as "Logseq-style vault".
std::string_view detected_style_label(DetectedVaultStyle style);
// The daily-note format a stored "auto" resolves to for that style.
DailyNoteFormat detected_style_daily_format(DetectedVaultStyle style);

struct VaultLayoutDetection {
    DetectedVaultStyle style = DetectedVaultStyle::Unknown;
    bool hasExistingNotes = false;
    bool operator==(const VaultLayoutDetection&) const = default;
};

// Invariant: mode HalvoManaged implies dailyNoteFormat Halvo; dailyNoteFormat is never Auto.
struct EffectiveVaultLayout {
    VaultLayoutMode mode = VaultLayoutMode::HalvoManaged;
    DailyNoteFormat dailyNoteFormat = DailyNoteFormat::Halvo;
    bool operator==(const EffectiveVaultLayout&) const = default;
};

// Appends the path of every note under `folder` in walk order (walk_vault, vault_walk.h): regular
// files (links followed) named like a note, depth-first with entries sorted by name bytes,
// LAYOUT_SKIP_FOLDERS not entered, each folder entered once (a note reached by several paths is
// listed once). Folders or entries that cannot be read
// contribute nothing.
void collect_markdown_files(const std::filesystem::path& folder,
                            std::vector<std::filesystem::path>& files);

// A folder that does not exist gives style Unknown with no notes.
VaultLayoutDetection detect_vault_layout(const std::filesystem::path& folder);

// What decide_vault_layout needs of detect_vault_layout, without walking the whole vault: a marker
// folder decides the style at once (the notes are then not looked for: hasExistingNotes is false,
// and no row of the table reads it); otherwise the walk enters every folder until it meets the
// first note, then only folders that can hold a note lying directly in the folder, and stops at
// the first such note (style Obsidian). Every layout decision (every synchronisation, every note
// write) asks this, so the walk's answer is kept: a note found directly in the folder stands while
// it is still a regular file there; otherwise the answer stands while every folder the walk listed
// keeps its identity and times (and was last changed over a second before that walk, so no change
// can hide within one tick of the clock) and the note it found, if any, is still a regular file.
VaultLayoutDetection detect_vault_style(const std::filesystem::path& folder);

// The first preference whose notesDir equals `notes_dir` byte for byte, or none.
std::optional<VaultLayoutPreference> find_layout_preference(
    const std::vector<VaultLayoutPreference>& preferences, std::string_view notes_dir);

// The decision table: a stored preference wins; without one the detected style decides, and a
// folder of style Unknown keeps its layout when it holds notes (format Obsidian, as a stored
// "auto" gives) and takes the managed layout when it holds none.
EffectiveVaultLayout decide_vault_layout(const std::optional<VaultLayoutPreference>& preference,
                                         const VaultLayoutDetection& detection);

// The effective layout of the vault at `folder` (absolute). `config` is a copy taken under the
// configuration lock. The preference is looked up by the configured notesDir text first, then by
// `folder` as text.
EffectiveVaultLayout resolve_vault_layout_mode(const HalvoConfig& config,
                                               const std::filesystem::path& folder);

}  // namespace halvo
