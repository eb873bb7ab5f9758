#include "sync/vault_layout.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "sync/path_text.h"

namespace halvo {

namespace fs = std::filesystem;

std::string_view detected_style_value(DetectedVaultStyle style) {
    switch (style) {
    case DetectedVaultStyle::HalvoManaged: return "halvo_managed";
    case DetectedVaultStyle::Logseq: return "logseq";
    case DetectedVaultStyle::Obsidian: return "obsidian";
    case DetectedVaultStyle::Unknown: return "unknown";
    }
    return "unknown";
}

std::string_view detected_style_label(DetectedVaultStyle style) {
    switch (style) {
    case DetectedVaultStyle::HalvoManaged: return "Halvo-managed layout";
    case DetectedVaultStyle::Logseq: return "Logseq-style vault";
    case DetectedVaultStyle::Obsidian: return "Obsidian-style vault";
    case DetectedVaultStyle::Unknown: return "Unknown layout";
    }
    return "Unknown layout";
}

DailyNoteFormat detected_style_daily_format(DetectedVaultStyle style) {
    switch (style) {
    case DetectedVaultStyle::HalvoManaged: return DailyNoteFormat::Halvo;
    case DetectedVaultStyle::Logseq: return DailyNoteFormat::Logseq;
    case DetectedVaultStyle::Obsidian:
    case DetectedVaultStyle::Unknown: return DailyNoteFormat::Obsidian;
    }
    return DailyNoteFormat::Obsidian;
}

namespace {

// Only regular files count: a FIFO or a dangling link named like a note is no existing note.
class RegularNotes final : public VaultWalkVisitor {
public:
    explicit RegularNotes(std::vector<fs::path>& files) : m_files(files) {}
    void note_file(const fs::path& path, bool regular) override {
        if (regular) m_files.push_back(path);
    }

private:
    std::vector<fs::path>& m_files;
};

bool is_folder_at(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// A file lies directly in the folder when its relative path has one component, counting only the
// components that are valid UTF-8.
bool lies_directly_in(const fs::path& folder, const fs::path& file) {
    const fs::path relative = file.lexically_relative(folder);
    int components = 0;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        if (is_valid_utf8(part.native())) ++components;
    }
    return components == 1;
}

}  // namespace

void collect_markdown_files(const fs::path& folder, std::vector<fs::path>& files) {
    RegularNotes notes(files);
    (void)walk_vault(folder, notes);
}

namespace {

std::optional<DetectedVaultStyle> marker_style(const fs::path& folder) {
    static constexpr std::pair<std::string_view, DetectedVaultStyle> k_markers[] = {
        {"journals", DetectedVaultStyle::Logseq},
        {"logseq", DetectedVaultStyle::Logseq},
        {".obsidian", DetectedVaultStyle::Obsidian},
        {"notes", DetectedVaultStyle::HalvoManaged},
        {"daily", DetectedVaultStyle::HalvoManaged},
    };
    for (const auto& [name, style] : k_markers) {
        if (is_folder_at(folder / name)) return style;
    }
    return std::nullopt;
}

DetectedVaultStyle style_of_notes(const fs::path& folder, const std::vector<fs::path>& files) {
    const bool has_root_note = std::any_of(files.begin(), files.end(), [&](const fs::path& file) {
        return lies_directly_in(folder, file);
    });
    return has_root_note ? DetectedVaultStyle::Obsidian : DetectedVaultStyle::Unknown;
}

// Looks for one note lying directly in the vault, entering only folders that can hold one (below
// two components that are text none can) and nothing once one is found.
class RootNoteSearch final : public VaultWalkVisitor {
public:
    explicit RootNoteSearch(const fs::path& root) : m_root(root) {}
    Result<bool> entering_folder(const fs::path& folder) override {
        if (found) return false;
        int components = 0;
        for (const auto& part : folder.lexically_relative(m_root)) {
            if (!part.empty() && part != "." && is_valid_utf8(part.native())) ++components;
        }
        return components < 2;
    }
    void note_file(const fs::path& path, bool regular) override {
        if (!found && regular && lies_directly_in(m_root, path)) found = true;
    }
    bool found = false;

private:
    const fs::path& m_root;
};

}  // namespace

VaultLayoutDetection detect_vault_layout(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return {};

    std::vector<fs::path> files;
    collect_markdown_files(folder, files);
    VaultLayoutDetection detection;
    detection.hasExistingNotes = !files.empty();
    detection.style = marker_style(folder).value_or(style_of_notes(folder, files));
    return detection;
}

DetectedVaultStyle detect_vault_style(const fs::path& folder) {
    if (!is_folder_at(folder)) return DetectedVaultStyle::Unknown;
    if (auto style = marker_style(folder)) return *style;
    RootNoteSearch search(folder);
    (void)walk_vault(folder, search);
    return search.found ? DetectedVaultStyle::Obsidian : DetectedVaultStyle::Unknown;
}

std::optional<VaultLayoutPreference> find_layout_preference(
    const std::vector<VaultLayoutPreference>& preferences, std::string_view notes_dir) {
    for (const auto& preference : preferences) {
        if (preference.notesDir == notes_dir) return preference;
    }
    return std::nullopt;
}

EffectiveVaultLayout decide_vault_layout(const std::optional<VaultLayoutPreference>& preference,
                                         DetectedVaultStyle detected) {
    if (preference) {
        if (preference->mode == VaultLayoutMode::HalvoManaged) {
            return {VaultLayoutMode::HalvoManaged, DailyNoteFormat::Halvo};
        }
        const DailyNoteFormat format = preference->dailyNoteFormat == DailyNoteFormat::Auto
                                           ? detected_style_daily_format(detected)
                                           : preference->dailyNoteFormat;
        return {VaultLayoutMode::PreserveExisting, format};
    }
    switch (detected) {
    case DetectedVaultStyle::Logseq: return {VaultLayoutMode::PreserveExisting, DailyNoteFormat::Logseq};
    case DetectedVaultStyle::Obsidian:
        return {VaultLayoutMode::PreserveExisting, DailyNoteFormat::Obsidian};
    case DetectedVaultStyle::HalvoManaged:
    case DetectedVaultStyle::Unknown: break;
    }
    return {VaultLayoutMode::HalvoManaged, DailyNoteFormat::Halvo};
}

EffectiveVaultLayout resolve_vault_layout_mode(const HalvoConfig& config, const fs::path& folder) {
    const DetectedVaultStyle style = detect_vault_style(folder);
    const auto& preferences = config.ui.vaultLayoutPreferences;
    auto preference = find_layout_preference(preferences, config.notesDir);
    if (!preference) preference = find_layout_preference(preferences, path_text_lossy(folder));
    return decide_vault_layout(preference, style);
}

}  // namespace halvo
