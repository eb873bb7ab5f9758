#include "sync/vault_layout_status.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// A text beginning with "/" is absolute; any other, the empty one included, lies in the base folder.
fs::path resolve_folder_text(const std::string& text, const fs::path& base_folder) {
    if (!text.empty() && text.front() == '/') return fs::path(text);
    return base_folder / text;
}

}  // namespace

VaultLayoutStatus get_vault_layout_status(const VaultLayoutConfig& config, const fs::path& base_folder,
                                          const std::optional<std::string>& notes_dir) {
    VaultLayoutStatus status;
    status.notesDir = notes_dir ? *notes_dir : config.notesDir;
    const VaultLayoutDetection detection =
        detect_vault_layout(resolve_folder_text(status.notesDir, base_folder));
    const auto preference = find_layout_preference(config.vaultLayoutPreferences, status.notesDir);
    const EffectiveVaultLayout effective = decide_vault_layout(preference, detection.style);

    status.mode = effective.mode;
    if (preference) {
        status.explicitMode = preference->mode;
        status.dailyNoteFormat = preference->dailyNoteFormat;
    }
    status.effectiveDailyNoteFormat = effective.dailyNoteFormat;
    status.detectedStyle = detection.style;
    status.hasExistingNotes = detection.hasExistingNotes;
    return status;
}

nlohmann::ordered_json to_json(const VaultLayoutStatus& status) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["notesDir"] = status.notesDir;
    reply["mode"] = vault_layout_mode_text(status.mode);
    reply["explicitMode"] = status.explicitMode
                                ? nlohmann::ordered_json(vault_layout_mode_text(*status.explicitMode))
                                : nlohmann::ordered_json(nullptr);
    reply["dailyNoteFormat"] = daily_note_format_text(status.dailyNoteFormat);
    reply["effectiveDailyNoteFormat"] = daily_note_format_text(status.effectiveDailyNoteFormat);
    reply["detectedStyle"] = detected_style_value(status.detectedStyle);
    reply["detectedLabel"] = detected_style_label(status.detectedStyle);
    reply["hasExistingNotes"] = status.hasExistingNotes;
    return reply;
}

}  // namespace halvo
