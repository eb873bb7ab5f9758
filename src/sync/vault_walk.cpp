#include "sync/vault_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <mutex>
#include <set>
#include <unordered_set>

#include "dev_log/dev_log.h"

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

size_t FolderIdentityHash::operator()(const FolderIdentity& identity) const noexcept {
    return std::hash<uint64_t>{}(uint64_t(identity.device) * 0x9E3779B97F4A7C15ull ^ uint64_t(identity.inode));
}

Result<bool> VaultWalkVisitor::entering_folder(const fs::path&) { return true; }
Result<bool> VaultWalkVisitor::entering_identified_folder(const fs::path& folder, const FolderIdentity&) {
    return entering_folder(folder);
}
void VaultWalkVisitor::passed_link(const fs::path&, const FolderIdentity&) {}
void VaultWalkVisitor::met_link(const fs::path&) {}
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

// What an entry is once links are followed, and whether it is a link.
struct EntryKind {
    EntryType type = EntryType::Other;
    bool link = false;
    bool dangling = false;  // a link to nothing
};

EntryType type_of(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return EntryType::Folder;
    return S_ISREG(info.st_mode) ? EntryType::Regular : EntryType::Other;
}

// The listing's entry types spare a stat of every plain file; links (and file systems that do not
// fill the type in) are looked at, and through.
EntryKind kind_of(const fs::path& path, unsigned char type) {
    if (type == DT_DIR) return {EntryType::Folder, false};
    if (type == DT_REG) return {EntryType::Regular, false};
    if (type != DT_LNK && type != DT_UNKNOWN) return {EntryType::Other, false};
    struct stat info {};
    if (type == DT_UNKNOWN) {
        if (::lstat(path.c_str(), &info) != 0) return {};
        if (!S_ISLNK(info.st_mode)) return {type_of(info), false};
    }
    if (::stat(path.c_str(), &info) != 0) return {EntryType::Other, true, true};
    return {type_of(info), true};
}

using IdentitySet = std::unordered_set<FolderIdentity, FolderIdentityHash>;

// Every sync and every watcher walk meets such a link again: the log hears of each path once.
void log_link_to_vault_holder(const fs::path& link) {
    static std::mutex mutex;
    static std::set<fs::path> logged;
    {
        std::lock_guard lock(mutex);
        if (logged.size() >= 1000 || !logged.insert(link).second) return;
    }
    dev_log_write(LogLevel::Warn, "vault_walk", "link_to_vault_holder_not_followed", {dev_log_path_field("link", link)});
}

// One walk: remembers every folder met, so that folders linking to each other cost one visit
// each instead of one per path (which grows exponentially with the number of such folders).
class Walk {
public:
    Walk(const std::vector<fs::path>& starts, VaultWalkVisitor& visitor, const std::vector<FolderIdentity>& inside,
         WalkStart mode, const fs::path& vault)
        : m_starts(starts), m_visitor(visitor), m_met(inside.begin(), inside.end()), m_inside(inside),
          m_vault(vault.empty() && mode == WalkStart::Own && !starts.empty() ? starts.front() : vault) {
        if (mode == WalkStart::ThroughLink) m_real.emplace(inside.begin(), inside.end());
        if (m_vault.empty()) return;
        const auto holders = vault_holders(m_vault);
        m_holders.insert(holders.begin(), holders.end());
    }

    Result<void> folder(const fs::path& folder, bool through_link) {
        const auto identity = folder_identity(folder);
        if (!identity) return {};
        // The vault is entered at its own path alone; what holds it, never.
        if (m_holders.contains(*identity) && folder != m_vault) {
            log_link_to_vault_holder(folder);
            return {};
        }
        // Checked before the folder counts as met, so its own path still enters it later.
        if ((through_link && real_folders().contains(*identity)) || !m_met.insert(*identity).second) {
            if (through_link) m_visitor.passed_link(folder, *identity);
            return {};
        }
        if (!TRY(m_visitor.entering_identified_folder(folder, *identity))) return {};
        std::vector<Entry> entries;
        if (!list_entries(folder, entries)) return m_visitor.unlisted_folder(folder);

        for (const auto& entry : entries) {
            fs::path path = folder / entry.name;
            const EntryKind kind = kind_of(path, entry.type);
            const bool may_be_folder = kind.type == EntryType::Folder || kind.dangling;
            if (may_be_folder && m_visitor.skips_folder(entry.name)) continue;
            if (may_be_folder && kind.link) m_visitor.met_link(path);
            if (kind.type == EntryType::Folder) {
                TRY(this->folder(path, through_link || kind.link));
            } else if (is_note_file_name(entry.name)) {
                m_visitor.note_file(path, kind.type == EntryType::Regular);
            }
        }
        return {};
    }

private:
    // The folders the walk reaches without following a link below the start folder. Gathered
    // only once a link to a folder turns up, so a vault without one is listed once.
    const IdentitySet& real_folders() {
        if (!m_real) {
            m_real.emplace(m_inside.begin(), m_inside.end());
            for (const auto& start : m_starts) gather_real(start);
        }
        return *m_real;
    }

    void gather_real(const fs::path& folder) {
        const auto identity = folder_identity(folder);
        // Seen already only where a mount shows a folder twice.
        if (!identity || !m_real->insert(*identity).second) return;
        std::vector<Entry> entries;
        if (!list_entries(folder, entries)) return;
        for (const auto& entry : entries) {
            if (entry.type != DT_DIR && entry.type != DT_UNKNOWN) continue;
            const fs::path path = folder / entry.name;
            if (entry.type == DT_UNKNOWN) {
                struct stat info {};
                if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
            }
            if (!m_visitor.skips_folder(entry.name)) gather_real(path);
        }
    }

    const std::vector<fs::path>& m_starts;
    VaultWalkVisitor& m_visitor;
    IdentitySet m_met;
    const std::vector<FolderIdentity>& m_inside;
    const fs::path m_vault;
    IdentitySet m_holders;
    std::optional<IdentitySet> m_real;
};

}  // namespace

Result<void> walk_vault(const fs::path& folder, VaultWalkVisitor& visitor, std::vector<FolderIdentity> inside,
                        WalkStart start, const fs::path& vault) {
    return walk_vault(std::vector<fs::path>{folder}, visitor, std::move(inside), start, vault);
}

Result<void> walk_vault(const std::vector<fs::path>& folders, VaultWalkVisitor& visitor,
                        std::vector<FolderIdentity> inside, WalkStart start, const fs::path& vault) {
    Walk walk(folders, visitor, inside, start, vault);
    for (const auto& folder : folders) TRY(walk.folder(folder, start == WalkStart::ThroughLink));
    return {};
}

std::vector<FolderIdentity> vault_holders(const fs::path& vault) {
    std::vector<FolderIdentity> holders;
    std::error_code error;
    fs::path folder = fs::canonical(vault, error);
    if (error) return holders;
    for (;;) {
        if (auto identity = folder_identity(folder)) holders.push_back(*identity);
        if (!folder.has_relative_path()) return holders;
        folder = folder.parent_path();
    }
}

}  // namespace halvo
