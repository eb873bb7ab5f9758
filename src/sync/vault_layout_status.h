// The body of the UI command get_vault_layout_status: what layout a notes folder has and what the
// application will do with it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/halvo_config.h"
#include "sync/vault_layout.h"

namespace halvo {

struct VaultLayoutStatus {
    std::string notesDir;
    VaultLayoutMode mode = VaultLayoutMode::HalvoManaged;
    std::optional<VaultLayoutMode> explicitMode;
    DailyNoteFormat dailyNoteFormat = DailyNoteFormat::Auto;
    DailyNoteFormat effectiveDailyNoteFormat = DailyNoteFormat::Halvo;
    DetectedVaultStyle detectedStyle = DetectedVaultStyle::Unknown;
    bool hasExistingNotes = false;
};

// `config` is a copy taken under the configuration lock (the lock must not be held here);
// `base_folder` is where a relative folder text is resolved; `notes_dir` is the command's optional
// argument, the configured notesDir when absent. The preference is looked up only by that exact
// text. Never fails; reads the file system, writes nothing.
VaultLayoutStatus get_vault_layout_status(const HalvoConfig& config,
                                          const std::filesystem::path& base_folder,
                                          const std::optional<std::string>& notes_dir);

// The reply: keys notesDir, mode, explicitMode (null without a stored preference), dailyNoteFormat,
// effectiveDailyNoteFormat, detectedStyle, detectedLabel, hasExistingNotes, in that order.
nlohmann::ordered_json to_json(const VaultLayoutStatus& status);

}  // namespace halvo
