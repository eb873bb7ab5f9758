#include "notes/note_path_resolver.h"

#include <sys/stat.h>

#include <map>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "core/note_files.h"
#include "core/text_trim.h"
#include "notes/daily_note_dates.h"
#include "notes/note_file_names.h"
#include "notes/unicode_text.h"
#include "sync/path_text.h"
#include "sync/vault_layout.h"
#include "sync/write_back_target.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

constexpr unsigned k_max_candidates = 1000;

// Equal component by component; doubled or trailing separators and "." components do not count.
bool same_path(const fs::path& a, const fs::path& b) {
    auto ia = a.begin();
    auto ib = b.begin();
    const auto skip = [](fs::path::iterator& it, const fs::path::iterator& end) {
        while (it != end && (it->empty() || it->native() == ".")) ++it;
    };
    while (true) {
        skip(ia, a.end());
        skip(ib, b.end());
        if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
        if (ia->native() != ib->native()) return false;
        ++ia;
        ++ib;
    }
}

// An existing note below the vault (written out plainly) that is reached through a link.
bool is_linked_note(const fs::path& vault, const fs::path& current) {
    fs::path base = vault.lexically_normal();
    if (!base.has_filename()) base = base.parent_path();  // "vault/" names the same folder as "vault"
    const fs::path relative = current.lexically_normal().lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..") return false;
    return entry_exists(current) && LinkedNoteCheck(vault).linked(current);
}

// Decides whether candidate paths may be written. Folder listings are read once per folder.
class CandidateCheck {
public:
    explicit CandidateCheck(const std::optional<fs::path>& current) : m_current(current) {}

    // The note's own file is always acceptable, so a note already in its right place keeps it.
    bool accepts(const fs::path& candidate) {
        return (m_current && same_path(candidate, *m_current)) || is_free(candidate);
    }

    // A failed status query means nothing is there; the write that follows reports any other
    // problem. lstat, so that a dangling link occupies its name rather than redirecting the write.
    bool is_free(const fs::path& candidate) {
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) == 0) return false;
        const std::string name = candidate.filename().native();
        if (!is_valid_utf8(name)) return true;
        return !folded_names(candidate.parent_path()).contains(fold_case(name));
    }

private:
    // Case-folded names of the folder's entries, leaving out the note's own file: moving a note to
    // a name that differs from its old one only by case is a rename, not a clash.
    const std::unordered_set<std::string>& folded_names(const fs::path& folder) {
        auto [it, inserted] = m_folders.try_emplace(folder.native());
        if (!inserted) return it->second;
        std::error_code error;
        fs::directory_iterator entries(folder, error);
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            const fs::path& entry = entries->path();
            if (m_current && same_path(entry, *m_current)) continue;
            const std::string name = entry.filename().native();
            if (is_valid_utf8(name)) it->second.insert(fold_case(name));
        }
        return it->second;
    }

    std::optional<fs::path> m_current;
    std::map<std::string, std::unordered_set<std::string>> m_folders;
};

// Relative folder of `path` under `root`, or none when it does not lie inside.
std::optional<fs::path> folder_inside(const fs::path& path, const fs::path& root) {
    const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty()) return std::nullopt;
    if (relative.native() == ".") return fs::path();
    if (relative.begin()->native() == "..") return std::nullopt;
    return relative;
}

// In the preserved layout a note stays in its folder, unless that folder is outside the vault,
// also after following symbolic links: then it goes to the vault folder.
fs::path preserved_folder(const fs::path& vault, const std::optional<fs::path>& current) {
    if (!current) return {};
    const fs::path parent = current->parent_path();
    if (parent.empty()) return {};
    const auto lexical = folder_inside(parent, vault);
    if (!lexical) return {};
    std::error_code parent_error;
    std::error_code vault_error;
    const fs::path real_parent = fs::weakly_canonical(parent, parent_error);
    const fs::path real_vault = fs::weakly_canonical(vault, vault_error);
    if (parent_error || vault_error || !folder_inside(real_parent, real_vault)) return {};
    // The lexical folder, so that a note in a linked folder keeps its path as indexed.
    return *lexical;
}

fs::path join(const fs::path& vault, const fs::path& relative) {
    return relative.empty() ? vault : vault / relative;
}

Result<fs::path> daily_title_fallback(const fs::path& vault, std::string_view title,
                                      CandidateCheck& check) {
    const std::string stem = sanitize_file_name(title);
    for (unsigned j = 1; j <= k_max_candidates; ++j) {
        const std::string name =
            j == 1 ? fit_file_name(stem, ".md") : fit_file_name(stem, fmt::format("-{}.md", j));
        const fs::path candidate = vault / name;
        if (check.accepts(candidate)) return candidate;
    }
    return Error("unable to allocate unique markdown file path");
}

Result<fs::path> resolve_managed_daily(const fs::path& vault, std::string_view title,
                                       const std::optional<fs::path>& current, CandidateCheck& check) {
    const auto day = parse_daily_note_date(trim_white_space(title));
    if (day.ok()) {
        const fs::path candidate = vault / managed_daily_note_path(*day);
        if (check.accepts(candidate)) return candidate;
    } else if (current) {
        return *current;
    }
    return daily_title_fallback(vault, title, check);
}

Result<fs::path> resolve_preserved_daily(const fs::path& vault, DailyNoteFormat format,
                                         std::string_view title, const std::optional<fs::path>& current,
                                         CandidateCheck& check) {
    // An existing daily note is never moved in a layout the user keeps.
    if (current) return *current;
    const CalendarDate day = TRY(parse_daily_note_date(title));
    const fs::path relative = daily_note_path(day, format);
    const fs::path candidate = vault / relative;
    if (check.is_free(candidate)) return candidate;
    return Error(fmt::format("daily note already exists at {}", path_text_lossy(relative)));
}

Result<fs::path> resolve_page(const EffectiveVaultLayout& layout, const fs::path& vault,
                              std::string_view title, std::optional<std::string_view> page_type,
                              const std::optional<fs::path>& current,
                              std::optional<std::string_view> preferred_file_name, CandidateCheck& check) {
    fs::path folder;
    if (layout.mode == VaultLayoutMode::HalvoManaged) {
        auto page_folder = note_page_folder(page_type);
        if (!page_folder) return Error("unable to resolve note file path");
        folder = std::move(*page_folder);
    } else {
        folder = preserved_folder(vault, current);
    }

    std::string name;
    const std::string_view preferred =
        preferred_file_name ? trim_white_space(*preferred_file_name) : std::string_view();
    if (!preferred.empty()) {
        if (!is_safe_file_name(preferred)) return Error("invalid preferred file name");
        name = preferred;
    } else {
        name = sanitize_file_name(title) + ".md";
    }

    const fs::path directory = join(vault, folder);
    for (unsigned attempt = 0; attempt < k_max_candidates; ++attempt) {
        const fs::path candidate = directory / unique_file_name(name, attempt);
        if (check.accepts(candidate)) return candidate;
    }
    return Error("unable to allocate unique markdown file path");
}

}  // namespace

bool is_safe_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<fs::path> resolve_note_path(const HalvoConfig& config, const fs::path& vault,
                                   std::string_view title, std::optional<std::string_view> page_type,
                                   const std::optional<fs::path>& current,
                                   std::optional<std::string_view> preferred_file_name) {
    // Moving a linked note would move the link, or take its file out of the folder the link
    // leads to; its new text is written where it is.
    if (current && is_linked_note(vault, *current)) return *current;
    const EffectiveVaultLayout layout = resolve_vault_layout_mode(config, vault);
    CandidateCheck check(current);
    if (page_type && is_daily_note_kind(*page_type)) {
        if (layout.mode == VaultLayoutMode::HalvoManaged) {
            return resolve_managed_daily(vault, title, current, check);
        }
        return resolve_preserved_daily(vault, layout.dailyNoteFormat, title, current, check);
    }
    return resolve_page(layout, vault, title, page_type, current, preferred_file_name, check);
}

}  // namespace halvo
