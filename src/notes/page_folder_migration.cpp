/*
 * Works out where each note that is not a daily note belongs and renames it there. Planning and
 * running share one path: collect the notes, derive a target from type and file name, list the
 * conflicts, then pass over notes that are conflicted, already in place or reached through a link.
 * The plan counts what is left, while the run moves it. Files can change between the conflict
 * check and a rename, so the run handles a late collision itself. The index is synchronised once,
 * after the last move, because the renames leave its stored paths out of date.
 */
#include "notes/page_folder_migration.h"

#include <algorithm>
#include <map>

#include "notes/daily_note_candidates.h"
#include "notes/note_file_names.h"
#include "core/note_files.h"
#include "core/path_within.h"
#include "core/text_trim.h"
#include "notes/note_writer.h"
#include "notes/unicode_text.h"
#include "sync/path_text.h"
#include "sync/vault_layout.h"
#include "sync/vault_sync.h"
#include "sync/write_back_target.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_occupied_reason = "canonical note path is already occupied";
constexpr const char* k_shared_reason = "multiple notes would migrate to the same canonical note path";

// Compares the folders at any depth but not the last component, which is the file's own name:
// "work/assets/x.md" is skipped, while a root file that happens to be called "assets" would not
// be.
bool in_skipped_folder(const fs::path& relative) {
    for (auto it = relative.begin(); it != relative.end() && std::next(it) != relative.end(); ++it)
        if (std::find(PAGE_MIGRATION_SKIP_FOLDERS.begin(), PAGE_MIGRATION_SKIP_FOLDERS.end(), it->native()) !=
            PAGE_MIGRATION_SKIP_FOLDERS.end())
            return true;
    return false;
}

PageFolderMigrationConflict conflict_of(const PageNote& note, const char* reason, const fs::path& target) {
    return {path_text_lossy(note.relative), reason, path_text_lossy(target)};
}

// A conflict holds text, not a path, so the note is converted exactly as conflict_of converted it;
// changing one conversion without the other would let conflicted notes through to the move.
bool is_conflicted(const std::vector<PageFolderMigrationConflict>& conflicts, const PageNote& note) {
    const std::string text = path_text_lossy(note.relative);
    return std::any_of(conflicts.begin(), conflicts.end(), [&](const auto& c) { return c.path == text; });
}

}  // namespace

nlohmann::ordered_json to_json(const PageFolderMigrationConflict& conflict) {
    return nlohmann::ordered_json{
        {"path", conflict.path}, {"reason", conflict.reason}, {"targetPath", conflict.targetPath}};
}

static nlohmann::ordered_json conflicts_json(const std::vector<PageFolderMigrationConflict>& conflicts) {
    // Starts as an explicit array so that no conflicts serialise as [] and not as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& c : conflicts) out.push_back(to_json(c));
    return out;
}

nlohmann::ordered_json to_json(const PageFolderMigrationPlan& plan) {
    return nlohmann::ordered_json{{"eligibleCount", plan.eligibleCount},
                                  {"conflictCount", plan.conflictCount},
                                  {"conflicts", conflicts_json(plan.conflicts)}};
}

nlohmann::ordered_json to_json(const PageFolderMigrationResult& result) {
    return nlohmann::ordered_json{{"migratedCount", result.migratedCount},
                                  {"skippedCount", result.skippedCount},
                                  {"conflicts", conflicts_json(result.conflicts)}};
}

void collect_page_markdown_files(const fs::path& folder, std::vector<fs::path>& files) {
    std::vector<fs::path> all;
    collect_markdown_files(folder, all);
    // The layout walk skips all of these folders but ".halvo"; leaving its files out afterwards
    // gives the same list as a walk that never entered it.
    for (auto& file : all)
        if (!in_skipped_folder(file.lexically_relative(folder))) files.push_back(std::move(file));
}

// Applies the exclusions in order: unreadable files are recorded and dropped, then notes typed
// with a daily kind, then whatever lies under the top-level "daily" folder regardless of its type.
// The type is trimmed before the kinds are compared, so surrounding white space does not hide a
// daily note.
std::vector<PageNote> collect_page_notes(const fs::path& vault, std::vector<SkippedNote>* skipped) {
    std::vector<fs::path> files;
    collect_page_markdown_files(vault, files);
    std::vector<PageNote> notes;
    for (const auto& path : files) {
        auto type = cached_note_type(path);
        if (!type.ok()) {
            record_skipped_note(vault, path, type.release_error(), skipped);
            continue;
        }
        PageNote note;
        note.path = path;
        fs::path relative = path.lexically_relative(vault);
        // lexically_relative answers an empty path when no relation exists and a leading ".." when
        // the file lies outside the vault; both fall back to the full path.
        note.relative = relative.empty() || *relative.begin() == ".." ? path : relative;
        if (*type) {
            std::string trimmed(trim_white_space(**type));
            if (!trimmed.empty()) note.page_type = std::move(trimmed);
        }
        if (note.page_type && std::find(DAILY_NOTE_KINDS.begin(), DAILY_NOTE_KINDS.end(), *note.page_type) !=
                                  DAILY_NOTE_KINDS.end())
            continue;
        if (!note.relative.empty() && *note.relative.begin() == "daily") continue;
        notes.push_back(std::move(note));
    }
    return notes;
}

// Drops the folders the note is in now and keeps its file name alone. With notes/ as its folder,
// "work/plan.md" goes to "notes/plan.md", and so does "home/plan.md", which is how two notes come
// to share a target.
Result<fs::path> page_folder_target(const PageNote& note) {
    std::optional<std::string_view> type;
    if (note.page_type) type = *note.page_type;
    auto folder = note_page_folder(type);
    if (!folder) return Error("daily notes do not use notes/");
    if (!note.relative.has_filename()) return Error("note is missing a filename");
    return *folder / note.relative.filename();
}

std::vector<PageFolderMigrationConflict> plan_page_folder_migration(const fs::path& vault,
                                                                    const std::vector<PageNote>& notes) {
    // Keyed by target, so conflicts come out in target order, not walk order. The groups point
    // into `notes`, which must stay unchanged while they are in use.
    std::map<fs::path, std::vector<const PageNote*>> groups;
    for (const auto& note : notes) {
        auto target = page_folder_target(note);
        if (target.ok()) groups[target.value()].push_back(&note);
    }
    std::vector<PageFolderMigrationConflict> conflicts;
    for (const auto& [target, group] : groups) {
        // A note already in its place counts as a member too: if "notes/a.md" and "work/a.md" both
        // target "notes/a.md", both are reported and neither moves.
        if (group.size() > 1) {
            for (const PageNote* note : group) conflicts.push_back(conflict_of(*note, k_shared_reason, target));
            continue;
        }
        const PageNote& note = *group.front();
        // Looks at the disk as it is now, so an occupant that is itself due to move still blocks.
        // If "notes/a.md" belongs in a type's subfolder and "work/a.md" belongs at "notes/a.md",
        // the second is reported as occupied although the first will leave. The last test keeps a
        // note from conflicting with itself.
        if (!lexically_same_path(note.relative, target) && entry_exists(vault / target) &&
            !lexically_same_path(vault / target, note.path))
            conflicts.push_back(conflict_of(note, k_occupied_reason, target));
    }
    return conflicts;
}

Result<PageFolderMigrationPlan> plan_vault_page_folder_migration(AppState& state) {
    HalvoConfig config;
    const fs::path vault = TRY(vault_folder(state, &config));
    PageFolderMigrationPlan plan;
    if (resolve_vault_layout_mode(config, vault).mode != VaultLayoutMode::HalvoManaged) return plan;
    const auto notes = collect_page_notes(vault, &plan.skipped);
    plan.conflicts = plan_page_folder_migration(vault, notes);
    const LinkedNoteCheck links(vault);
    for (const auto& note : notes) {
        // These tests mirror the ones in run_page_folder_migration; they must change together, or
        // the announced count would no longer match what the run tries to move.
        if (is_conflicted(plan.conflicts, note)) continue;
        auto target = page_folder_target(note);
        if (target.ok() && !lexically_same_path(note.relative, target.value()) && !links.linked(note.path))
            ++plan.eligibleCount;
    }
    plan.conflictCount = plan.conflicts.size();
    return plan;
}

std::optional<nlohmann::ordered_json> page_folder_migration_action_payload(bool flag) {
    if (!flag) return std::nullopt;
    return nlohmann::ordered_json{{"kind", "run_page_folder_migration"}};
}

Result<PageFolderMigrationResult> run_page_folder_migration(AppState& state) {
    HalvoConfig config;
    const fs::path vault = TRY(vault_folder(state, &config));
    const auto notes = collect_page_notes(vault);
    PageFolderMigrationResult result;
    result.conflicts = plan_page_folder_migration(vault, notes);
    const LinkedNoteCheck links(vault);
    for (const auto& note : notes) {
        if (is_conflicted(result.conflicts, note)) continue;
        const fs::path target = TRY(page_folder_target(note));
        if (lexically_same_path(note.relative, target) || links.linked(note.path)) continue;
        const fs::path destination = vault / target;
        // The type's folder may not exist yet, and a rename does not create it.
        TRY(create_parent_folders(destination));
        auto moved = move_note_file(note.path, destination);
        // An entry at the destination is what tells a lost race from other failures: the race
        // becomes one more conflict and the loop goes on, while a failure with nothing there ends
        // the run with its error.
        if (!moved.ok()) {
            // Something took the target after the plan: it stays, and so does the note.
            if (!entry_exists(destination)) return moved.error();
            result.conflicts.push_back(conflict_of(note, k_occupied_reason, target));
            continue;
        }
        ++result.migratedCount;
    }
    TRY(sync_vault_after_moves(state, vault, config));
    // Taken after the loop so that late collisions count as well. Of five notes, with two sharing
    // a target, one already in place, one blocked during the run and one moved, migratedCount is 1
    // and skippedCount is 3; the note in place is in neither.
    result.skippedCount = result.conflicts.size();
    return result;
}

}  // namespace halvo
