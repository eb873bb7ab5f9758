/*
 * Reports a notes folder's detected layout beside the stored preference and the layout that
 * results from both, then turns that status into the JSON reply.
 */
#include "sync/vault_layout_status.h"

#include "config/resolve_in_dir.h"

namespace halvo {

namespace fs = std::filesystem;

VaultLayoutStatus get_vault_layout_status(const HalvoConfig& config, const fs::path& base_folder,
                                          const std::optional<std::string>& notes_dir) {
    VaultLayoutStatus status;
    // Only an absent argument falls back to the configuration; an empty one is used as given.
    status.notesDir = notes_dir ? *notes_dir : config.notesDir;
    // The full detection is needed because detect_vault_style leaves hasExistingNotes false
    // whenever a marker folder decides the style.
    const VaultLayoutDetection detection =
        detect_vault_layout(resolve_in_dir(status.notesDir, base_folder));
    const auto preference = find_layout_preference(config.ui.vaultLayoutPreferences, status.notesDir);
    const EffectiveVaultLayout effective = decide_vault_layout(preference, detection);

    status.mode = effective.mode;
    // Without a preference, explicitMode stays empty and dailyNoteFormat stays Auto. A stored Auto
    // in a Logseq vault is reported as Auto, with Logseq as the effective format.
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
    // ordered_json keeps insertion order, so the order of the assignments below is the reply's key
    // order.
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["notesDir"] = status.notesDir;
    // The configuration's own writers, so the values read the same here and in its file.
    write_layout_ownership_field(reply, "mode", status.mode);
    // The null is wrapped so that both branches have one type; the key is present either way.
    reply["explicitMode"] = status.explicitMode
                                ? write_layout_ownership_value<nlohmann::ordered_json>(*status.explicitMode)
                                : nlohmann::ordered_json(nullptr);
    write_daily_note_format_field(reply, "dailyNoteFormat", status.dailyNoteFormat);
    write_daily_note_format_field(reply, "effectiveDailyNoteFormat", status.effectiveDailyNoteFormat);
    reply["detectedStyle"] = detected_style_value(status.detectedStyle);
    reply["detectedLabel"] = detected_style_label(status.detectedStyle);
    reply["hasExistingNotes"] = status.hasExistingNotes;
    return reply;
}

}  // namespace halvo
