// The per-vault layout choice the user stored, and the slice of the configuration that layout
// decisions read.
//
// FIXME: stand-ins until the configuration record lands; the enumerations keep the configuration's
// texts and order so that swapping in its types is mechanical.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

// Who decides where notes live: the application ("halvo_managed") or the vault's own layout
// ("preserve_existing").
enum class VaultLayoutMode { PreserveExisting, HalvoManaged };

// Daily-note naming style. Auto exists only as a stored choice; an effective format is one of the
// other three.
enum class DailyNoteFormat { Auto, Halvo, Obsidian, Logseq };

struct VaultLayoutPreference {
    std::string notesDir;  // The vault folder exactly as the user configured it.
    VaultLayoutMode mode = VaultLayoutMode::PreserveExisting;
    DailyNoteFormat dailyNoteFormat = DailyNoteFormat::Auto;
};

// What layout decisions read of the configuration record; callers fill it from a copy taken under
// the configuration lock.
struct VaultLayoutConfig {
    std::string notesDir;
    std::vector<VaultLayoutPreference> vaultLayoutPreferences;
};

// The texts used in the configuration file and in replies to the UI.
std::string_view vault_layout_mode_text(VaultLayoutMode mode);
std::string_view daily_note_format_text(DailyNoteFormat format);
// The enumeration value of an exact text (case included), or none.
std::optional<VaultLayoutMode> parse_vault_layout_mode(std::string_view text);
std::optional<DailyNoteFormat> parse_daily_note_format(std::string_view text);

}  // namespace halvo
