// The page-folder migration: in the managed layout every page that is not a daily note moves into
// the folder of its type (notes/, notes/<type>/, the vault root for "tasks"), keeping its name and
// its bytes. The plan reports what cannot move safely; the run moves the rest.
//
// Any thread may call these; the renames run without a lock, the database lock is taken only for
// the synchronisation after the run.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "notes/daily_note_candidates.h"
#include "state/app_state.h"

namespace halvo {

inline constexpr std::array<std::string_view, 6> PAGE_MIGRATION_SKIP_FOLDERS = {"_halvo", "_templates", ".trash",
                                                                               ".git",   "assets",     ".halvo"};

struct PageNote {
    std::filesystem::path path;               // absolute
    std::filesystem::path relative;           // to the vault (the absolute path outside it)
    std::optional<std::string> page_type;     // the trimmed "type" string; none when blank
};

struct PageFolderMigrationConflict {
    std::string path;        // vault-relative, invalid UTF-8 replaced
    std::string reason;
    std::string targetPath;
    bool operator==(const PageFolderMigrationConflict&) const = default;
};

struct PageFolderMigrationPlan {
    std::vector<PageFolderMigrationConflict> conflicts;
    size_t eligibleCount = 0;
    size_t conflictCount = 0;
    std::vector<SkippedNote> skipped;  // files that cannot be read or are not UTF-8 (not in the JSON)
};

struct PageFolderMigrationResult {
    size_t migratedCount = 0;
    size_t skippedCount = 0;
    std::vector<PageFolderMigrationConflict> conflicts;
};

nlohmann::ordered_json to_json(const PageFolderMigrationConflict& conflict);
// {eligibleCount, conflictCount, conflicts}
nlohmann::ordered_json to_json(const PageFolderMigrationPlan& plan);
// {migratedCount, skippedCount, conflicts}
nlohmann::ordered_json to_json(const PageFolderMigrationResult& result);

// The layout walk (sorted, depth-first, "md" only, links followed) not entering
// PAGE_MIGRATION_SKIP_FOLDERS.
void collect_page_markdown_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

// Every note of the vault but the daily notes (typed with a daily-note kind exactly, or under
// "daily/"), in walk order. A file that cannot be read or is not UTF-8 is left out, never moved:
// it is logged and added to `skipped` when given.
std::vector<PageNote> collect_page_notes(const std::filesystem::path& vault, std::vector<SkippedNote>* skipped = nullptr);

// The note's managed place, relative to the vault. Errors: "daily notes do not use notes/",
// "note is missing a filename".
Result<std::filesystem::path> page_folder_target(const PageNote& note);

// The notes that cannot move: several notes sharing a target (each of them), or a single note
// whose target is taken by something else. Notes without a target are left out.
std::vector<PageFolderMigrationConflict> plan_page_folder_migration(const std::filesystem::path& vault,
                                                                    const std::vector<PageNote>& notes);

// The plan of the configured vault; empty outside the managed layout. Notes reached through a
// symbolic link are not counted as movable. Error: the vault folder's.
Result<PageFolderMigrationPlan> plan_vault_page_folder_migration(AppState& state);

// {"kind": "run_page_folder_migration"} when `flag`, else none.
std::optional<nlohmann::ordered_json> page_folder_migration_action_payload(bool flag);

// Moves every movable note (whatever the layout), then synchronises the index. Never replaces: a
// target that appeared since the plan is reported as occupied and its note stays. Notes reached
// through a symbolic link, and files that cannot be read or are not UTF-8, stay where they are.
// Errors: a target's error, the file system's texts (earlier moves kept), "database not initialized", the synchronisation's.
Result<PageFolderMigrationResult> run_page_folder_migration(AppState& state);

}  // namespace halvo
