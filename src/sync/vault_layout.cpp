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

struct FolderIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderIdentity&) const = default;
};

bool is_skipped_folder(const std::string& name) {
    return std::find(LAYOUT_SKIP_FOLDERS.begin(), LAYOUT_SKIP_FOLDERS.end(), name) !=
           LAYOUT_SKIP_FOLDERS.end();
}

bool is_markdown_name(const fs::path& path) { return path.extension().native() == ".md"; }

// The sorted entries of a folder; entries that cannot be read are left out.
std::vector<fs::path> sorted_entries(const fs::path& folder, bool& listed) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    listed = !error;
    if (error) return entries;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        entries.push_back(it->path());
    }
    // Within one folder, component-wise order is the byte order of the names.
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return entries;
}

// `ancestors` holds the folders the walk is inside; entering one of them again would loop.
void walk_folder(const fs::path& folder, std::vector<FolderIdentity>& ancestors,
                 std::vector<fs::path>& files) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return;
    const FolderIdentity identity{info.st_dev, info.st_ino};
    if (std::find(ancestors.begin(), ancestors.end(), identity) != ancestors.end()) return;

    bool listed = false;
    const auto entries = sorted_entries(folder, listed);
    if (!listed) return;

    ancestors.push_back(identity);
    for (const auto& entry : entries) {
        struct stat entry_info {};
        const bool is_folder = ::stat(entry.c_str(), &entry_info) == 0 && S_ISDIR(entry_info.st_mode);
        if (is_folder) {
            if (!is_skipped_folder(entry.filename().native())) walk_folder(entry, ancestors, files);
        } else if (is_markdown_name(entry)) {
            files.push_back(entry);
        }
    }
    ancestors.pop_back();
}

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
    std::vector<FolderIdentity> ancestors;
    walk_folder(folder, ancestors, files);
}

VaultLayoutDetection detect_vault_layout(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return {};

    std::vector<fs::path> files;
    collect_markdown_files(folder, files);
    VaultLayoutDetection detection;
    detection.hasExistingNotes = !files.empty();

    static constexpr std::pair<std::string_view, DetectedVaultStyle> k_markers[] = {
        {"journals", DetectedVaultStyle::Logseq},
        {"logseq", DetectedVaultStyle::Logseq},
        {".obsidian", DetectedVaultStyle::Obsidian},
        {"notes", DetectedVaultStyle::HalvoManaged},
        {"daily", DetectedVaultStyle::HalvoManaged},
    };
    for (const auto& [name, style] : k_markers) {
        if (is_folder_at(folder / name)) {
            detection.style = style;
            return detection;
        }
    }
    const bool has_root_note = std::any_of(files.begin(), files.end(), [&](const fs::path& file) {
        return lies_directly_in(folder, file);
    });
    detection.style = has_root_note ? DetectedVaultStyle::Obsidian : DetectedVaultStyle::Unknown;
    return detection;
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
    const VaultLayoutDetection detection = detect_vault_layout(folder);
    const auto& preferences = config.ui.vaultLayoutPreferences;
    auto preference = find_layout_preference(preferences, config.notesDir);
    if (!preference) preference = find_layout_preference(preferences, path_text_lossy(folder));
    return decide_vault_layout(preference, detection.style);
}

}  // namespace halvo
