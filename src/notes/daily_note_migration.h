// The daily-note migration: every daily note of the vault to its managed place
// (daily/%Y/%m/%Y-%m-%d.md) with type, date and title in its front matter; extra notes of a date
// into ".trash/daily-note-conflicts/{date}/"; the prompt's plan and its dismissal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "notes/daily_note_candidates.h"
#include "state/app_state.h"

namespace halvo {

struct DailyNoteMigrationConflict {
    std::string date;
    std::string kind;
    std::string reason;
    std::vector<std::string> paths;
    bool operator==(const DailyNoteMigrationConflict&) const = default;
};

struct DailyNoteMigrationPlan {
    std::vector<DailyNoteMigrationConflict> conflicts;
    size_t eligibleCount = 0;
    size_t conflictCount = 0;
    bool needsPrompt = false;
    std::vector<SkippedNote> skipped;  // files that cannot be read or are not UTF-8 (not in the JSON)
};

struct DailyNoteMigrationResult {
    size_t migratedCount = 0;
    size_t backedUpCount = 0;
    size_t skippedCount = 0;
    std::vector<DailyNoteMigrationConflict> conflicts;
};

nlohmann::ordered_json to_json(const DailyNoteMigrationConflict& conflict);
// {needsPrompt, eligibleCount, conflictCount, conflicts}
nlohmann::ordered_json to_json(const DailyNoteMigrationPlan& plan);
nlohmann::ordered_json to_json(const DailyNoteMigrationResult& result);

// Negative when `a` is the better note to keep, positive when `b` is, zero when equal.
int compare_daily_note_candidates(const DailyNoteCandidate& a, const DailyNoteCandidate& b);

// The plan for the prompt; empty outside the managed layout. Counts only what
// run_daily_note_migration would do: a note reached through a symbolic link is not eligible, and
// a duplicate date counts only when an extra can be moved. Files that cannot be read or are not
// UTF-8 are left out and listed in `skipped`. Error: the vault folder's.
Result<DailyNoteMigrationPlan> plan_daily_note_migration(AppState& state);

// Adds the vault to dailyNoteMigrationPromptedVaults (once) through update_config.
Result<void> record_migration_prompt_dismissed(AppState& state);

// {"kind": "run_daily_note_migration"} when `flag`, else none.
std::optional<nlohmann::ordered_json> daily_note_migration_action_payload(bool flag);

// Runs the migration, synchronises the index and records the prompt as seen. Notes reached
// through a symbolic link are neither moved nor rewritten; files that cannot be read or are not
// UTF-8 are left where they are (and logged). Errors: a read failure,
// "unable to allocate duplicate daily-note backup path", the file system's texts,
// "database not initialized", the synchronisation's, the configuration save's.
Result<DailyNoteMigrationResult> run_daily_note_migration(AppState& state);

}  // namespace halvo
