#include "sync/vault_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace halvo {

namespace fs = std::filesystem;

bool is_skipped_folder_name(std::string_view name) {
    return std::find(LAYOUT_SKIP_FOLDERS.begin(), LAYOUT_SKIP_FOLDERS.end(), name) != LAYOUT_SKIP_FOLDERS.end();
}

// Longer than ".md", so the full stop is not the name's first character.
bool is_note_file_name(std::string_view name) { return name.size() > 3 && name.ends_with(".md"); }

bool is_note_path(const fs::path& path) {
    const std::string& text = path.native();
    const size_t slash = text.rfind('/');
    return is_note_file_name(slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1));
}

std::optional<FolderIdentity> folder_identity(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return FolderIdentity{info.st_dev, info.st_ino};
}

Result<bool> VaultWalkVisitor::entering_folder(const fs::path&) { return true; }
bool VaultWalkVisitor::skips_folder(std::string_view name) { return is_skipped_folder_name(name); }
Result<void> VaultWalkVisitor::unlisted_folder(const fs::path&) { return {}; }

namespace {

enum class EntryType { Folder, Regular, Other };

struct Entry {
    std::string name;
    unsigned char type;
};

// The folder's entries sorted by name bytes; false when it cannot be listed.
bool list_entries(const fs::path& folder, std::vector<Entry>& entries) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({std::string(name), entry->d_type});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return true;
}

// The listing's entry types spare a stat of every plain file; links (and file systems that do not
// fill the type in) are looked through.
EntryType followed_type(const fs::path& path, unsigned char type) {
    if (type == DT_DIR) return EntryType::Folder;
    if (type == DT_REG) return EntryType::Regular;
    if (type != DT_LNK && type != DT_UNKNOWN) return EntryType::Other;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return EntryType::Other;
    if (S_ISDIR(info.st_mode)) return EntryType::Folder;
    return S_ISREG(info.st_mode) ? EntryType::Regular : EntryType::Other;
}

Result<void> walk_folder(const fs::path& folder, VaultWalkVisitor& visitor, std::vector<FolderIdentity>& inside) {
    const auto identity = folder_identity(folder);
    if (!identity) return {};
    if (std::find(inside.begin(), inside.end(), *identity) != inside.end()) return {};
    if (!TRY(visitor.entering_folder(folder))) return {};
    std::vector<Entry> entries;
    if (!list_entries(folder, entries)) return visitor.unlisted_folder(folder);

    inside.push_back(*identity);
    Result<void> outcome;
    for (const auto& entry : entries) {
        fs::path path = folder / entry.name;
        const EntryType type = followed_type(path, entry.type);
        if (type == EntryType::Folder) {
            if (visitor.skips_folder(entry.name)) continue;
            outcome = walk_folder(path, visitor, inside);
            if (!outcome.ok()) break;
        } else if (is_note_file_name(entry.name)) {
            visitor.note_file(path, type == EntryType::Regular);
        }
    }
    inside.pop_back();
    return outcome;
}

}  // namespace

Result<void> walk_vault(const fs::path& folder, VaultWalkVisitor& visitor, std::vector<FolderIdentity> inside) {
    return walk_folder(folder, visitor, inside);
}

}  // namespace halvo
