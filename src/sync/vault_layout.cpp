#include "sync/vault_layout.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/regular_file.h"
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

// A folder as a listing saw it: any entry added, removed or renamed in it since, and any change of
// its mode, moves one of its times.
struct FolderStamp {
    fs::path path;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};
};

std::optional<FolderStamp> stamp_of(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
    return FolderStamp{folder, info.st_dev, info.st_ino, info.st_mtim, info.st_ctim};
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool unchanged(const FolderStamp& stamp) {
    const auto now = stamp_of(stamp.path);
    return now && now->device == stamp.device && now->inode == stamp.inode && same_time(now->modified, stamp.modified) &&
           same_time(now->changed, stamp.changed);
}

// File times come from a clock that ticks in steps of a few milliseconds: a folder changed within
// the step of its last change can keep its time. A stamp is trusted only when its folder was last
// changed well before the listing that read it, so that any later change gives a new time.
bool settled(const FolderStamp& stamp, const timespec& listed) {
    constexpr time_t k_margin_seconds = 1;
    return stamp.modified.tv_sec + k_margin_seconds < listed.tv_sec;
}

// Looks for a note lying directly in the vault, and for any note at all until one is found:
// every folder is entered until the first note turns up, then only folders that can hold one lying
// directly in the vault (below two components that are text none can), and nothing once one is
// found there. Keeps what a later search needs to tell whether the answer still stands.
class NoteSearch final : public VaultWalkVisitor {
public:
    explicit NoteSearch(const fs::path& root) : m_root(root) {}
    Result<bool> entering_folder(const fs::path& folder) override {
        if (root_note) return false;
        if (any_note && text_depth(folder) >= 2) return false;
        if (auto stamp = stamp_of(folder)) {
            listed.push_back(std::move(*stamp));
        } else {
            stable = false;
        }
        return true;
    }
    void note_file(const fs::path& path, bool regular) override {
        if (root_note) return;
        const bool direct = lies_directly_in(m_root, path);
        if (!regular) {
            // A dangling link may come to lead somewhere without its folder changing.
            if (direct || !any_note) stable = false;
            return;
        }
        if (direct) root_note = path;
        if (!any_note) any_note = path;
    }
    std::optional<fs::path> root_note;
    std::optional<fs::path> any_note;
    std::vector<FolderStamp> listed;
    bool stable = true;

private:
    int text_depth(const fs::path& folder) const {
        int components = 0;
        for (const auto& part : folder.lexically_relative(m_root)) {
            if (!part.empty() && part != "." && is_valid_utf8(part.native())) ++components;
        }
        return components;
    }
    const fs::path& m_root;
};

// What a search found of a vault's notes.
struct NotesSeen {
    bool root_note = false;
    bool any_note = false;
};

// What the last search of a vault found, so that the next one is answered from a few status
// queries: a note lying directly in the vault that is still a note there; or the folders the
// search listed, each unchanged since, with the note found below them (if any) still a note.
struct NotesMemo {
    bool root_note = false;
    std::optional<fs::path> note;
    std::vector<FolderStamp> listed;
};

class NotesMemos {
public:
    std::optional<NotesSeen> recall(const fs::path& root) {
        std::lock_guard lock(m_mutex);
        auto memo = m_memos.find(root.native());
        if (memo == m_memos.end()) return std::nullopt;
        const NotesMemo& kept = memo->second;
        const bool note_stands = !kept.note || is_regular_file_at(*kept.note);
        const bool stands = kept.root_note ? note_stands
                                           : note_stands && std::all_of(kept.listed.begin(), kept.listed.end(), unchanged);
        if (stands) return NotesSeen{kept.root_note, kept.note.has_value()};
        m_memos.erase(memo);
        return std::nullopt;
    }

    void keep(const fs::path& root, const NoteSearch& search, const timespec& started) {
        NotesMemo memo;
        if (search.root_note) {
            // Only a note whose folder is the vault itself: the walk lists that folder whatever
            // else changes.
            if (search.root_note->parent_path() != root) return;
            memo.root_note = true;
            memo.note = search.root_note;
        } else {
            if (!search.stable) return;
            for (const auto& stamp : search.listed)
                if (!settled(stamp, started)) return;
            memo.note = search.any_note;
            memo.listed = search.listed;
        }
        std::lock_guard lock(m_mutex);
        // A handful of vault folders over the life of the process.
        if (m_memos.size() >= k_max_memos) m_memos.clear();
        m_memos[root.native()] = std::move(memo);
    }

private:
    static constexpr size_t k_max_memos = 16;
    std::mutex m_mutex;
    std::unordered_map<std::string, NotesMemo> m_memos;
};

NotesMemos& notes_memos() {
    static NotesMemos memos;
    return memos;
}

NotesSeen search_notes(const fs::path& folder) {
    if (auto known = notes_memos().recall(folder)) return *known;
    timespec started{};
    ::clock_gettime(CLOCK_REALTIME, &started);
    NoteSearch search(folder);
    (void)walk_vault(folder, search);
    notes_memos().keep(folder, search, started);
    return {search.root_note.has_value(), search.any_note.has_value()};
}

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

VaultLayoutDetection detect_vault_style(const fs::path& folder) {
    if (!is_folder_at(folder)) return {};
    if (auto style = marker_style(folder)) return {*style, false};
    const NotesSeen seen = search_notes(folder);
    return {seen.root_note ? DetectedVaultStyle::Obsidian : DetectedVaultStyle::Unknown, seen.any_note};
}

std::optional<VaultLayoutPreference> find_layout_preference(
    const std::vector<VaultLayoutPreference>& preferences, std::string_view notes_dir) {
    for (const auto& preference : preferences) {
        if (preference.notesDir == notes_dir) return preference;
    }
    return std::nullopt;
}

EffectiveVaultLayout decide_vault_layout(const std::optional<VaultLayoutPreference>& preference,
                                         const VaultLayoutDetection& detection) {
    const DetectedVaultStyle detected = detection.style;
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
    case DetectedVaultStyle::Unknown:
        // A folder of notes the user picked is not converted unless the user asks for that.
        if (detection.hasExistingNotes) return {VaultLayoutMode::PreserveExisting, DailyNoteFormat::Obsidian};
        break;
    case DetectedVaultStyle::HalvoManaged: break;
    }
    return {VaultLayoutMode::HalvoManaged, DailyNoteFormat::Halvo};
}

EffectiveVaultLayout resolve_vault_layout_mode(const HalvoConfig& config, const fs::path& folder) {
    const VaultLayoutDetection detection = detect_vault_style(folder);
    const auto& preferences = config.ui.vaultLayoutPreferences;
    auto preference = find_layout_preference(preferences, config.notesDir);
    if (!preference) preference = find_layout_preference(preferences, path_text_lossy(folder));
    return decide_vault_layout(preference, detection);
}

}  // namespace halvo
