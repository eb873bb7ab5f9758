/*
 * Groups the vault's daily-note candidates by date, ranks each group to choose the note to keep,
 * and either describes the work as a plan or carries it out. Planning and running share the
 * grouping, the ranking and the rule that linked notes stay put; a change to one side must be
 * matched in the other, or the prompt offers work the run will not do. For each date the run moves
 * extras away before it places the kept note, and it synchronises the index once after the last
 * date. An error ends the run at once, and moves already made are not undone.
 */
#include "notes/daily_note_migration.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "config/resolve_in_dir.h"
#include "core/read_note_file.h"
#include "notes/front_matter_editor.h"
#include "core/file_name_fit.h"
#include "core/note_files.h"
#include "core/path_within.h"
#include "notes/note_writer.h"
#include "parser/frontmatter.h"
#include "sync/path_text.h"
#include "sync/vault_layout.h"
#include "sync/vault_sync.h"
#include "sync/write_back_target.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_duplicate_reason =
    "multiple daily-note files resolve to the same date; extras will be moved to .trash/daily-note-conflicts/ during "
    "migration";
constexpr const char* k_occupied_reason = "canonical daily-note path is already occupied";
constexpr const char* k_occupied_by_other_reason = "canonical daily-note path is already occupied by a non-daily file";

std::string canonical_relative(const CalendarDate& date) { return path_text_lossy(managed_daily_note_path(date)); }

bool at_canonical(const DailyNoteCandidate& c) {
    return lexically_same_path(fs::path(c.relative), managed_daily_note_path(c.date));
}

// All four conditions must hold. A note already in its managed place but without a title still
// counts as work to do.
bool already_migrated(const DailyNoteCandidate& c) {
    return at_canonical(c) && c.typeIsDailyNote && c.frontMatterDateMatches && c.hasTitle;
}

// The ISO text as key makes the map run through four-digit years in calendar order. Within a date
// the candidates keep the order they were collected in, which settles ties in ranking.
std::map<std::string, std::vector<DailyNoteCandidate>> group_by_date(std::vector<DailyNoteCandidate> candidates) {
    std::map<std::string, std::vector<DailyNoteCandidate>> groups;
    for (auto& c : candidates) groups[format_iso_date(c.date)].push_back(std::move(c));
    return groups;
}

std::vector<std::string> relatives(const std::vector<DailyNoteCandidate>& group) {
    std::vector<std::string> out;
    for (const auto& c : group) out.push_back(c.relative);
    return out;
}

// Equal candidates give false both ways round, which the standard sorting and minimum algorithms
// require of a comparison.
bool ranks_before(const DailyNoteCandidate& a, const DailyNoteCandidate& b) {
    return compare_daily_note_candidates(a, b) < 0;
}

// Chooses a free name but creates nothing, so the caller must move the file before asking for the
// next one. The extra's relative path is kept below the date: journals/2024_05_17.md goes to
// .trash/daily-note-conflicts/2024-05-17/journals/2024_05_17.md, and extras of the same name from
// different folders do not collide.
Result<fs::path> backup_path_for(const fs::path& vault, const std::string& date, const DailyNoteCandidate& extra) {
    const fs::path wanted = vault / ".trash" / "daily-note-conflicts" / date / fs::path(extra.relative);
    if (!entry_exists(wanted)) return wanted;
    std::string stem = wanted.stem().string();
    std::string ext = wanted.extension().string();
    // The dot is dropped because the numbered suffix below supplies its own.
    ext = ext.empty() ? "" : ext.substr(1);
    if (stem.empty() || !is_valid_utf8(stem)) stem = "note";
    if (ext.empty() || !is_valid_utf8(ext)) ext = "md";
    // Numbering starts at 2, the plain name being the first: 2024_05_17.md, then 2024_05_17-2.md,
    // up to -999 before giving up.
    for (int n = 2; n <= 999; ++n) {
        fs::path candidate = wanted.parent_path() / fit_file_name(stem, fmt::format("-{}.{}", n, ext));
        if (!entry_exists(candidate)) return candidate;
    }
    return Error("unable to allocate duplicate daily-note backup path");
}

// Moves the kept note to its canonical place and completes its front matter; other bytes stay.
Result<void> migrate_kept(const fs::path& vault, const std::string& date, const DailyNoteCandidate& kept) {
    const fs::path canonical = vault / managed_daily_note_path(kept.date);
    const std::string text = TRY(read_note_text(kept.path));
    FrontMatter fm = parse_frontmatter(text);
    // An existing title is kept; only a note without one is titled with its date.
    std::vector<FrontMatterEdit> edits{{"title", nlohmann::json(kept.title ? *kept.title : date)},
                                       {"type", nlohmann::json("daily-note")},
                                       {"date", nlohmann::json(date)}};
    const std::string new_text = edit_note_text(text, edits, fm.body);
    // Refused before the move, so a read-only note is left where it was.
    if (new_text != text) TRY(require_writable_note(kept.path));
    TRY(create_parent_folders(canonical));
    // A note already in its place is only rewritten. Otherwise the move comes first and the new
    // text then goes to the canonical path, as the old path no longer holds the note.
    if (!lexically_same_path(kept.path, canonical)) TRY(move_note_file(kept.path, canonical));
    if (new_text == text) return {};
    return replace_note_file(canonical, new_text);
}

}  // namespace

nlohmann::ordered_json to_json(const DailyNoteMigrationConflict& conflict) {
    return nlohmann::ordered_json{
        {"date", conflict.date}, {"kind", conflict.kind}, {"reason", conflict.reason}, {"paths", conflict.paths}};
}

nlohmann::ordered_json to_json(const DailyNoteMigrationPlan& plan) {
    // Started as an explicit array so that a plan without conflicts prints [] and not null. The
    // ordered type keeps the keys in the order written below.
    nlohmann::ordered_json conflicts = nlohmann::ordered_json::array();
    for (const auto& c : plan.conflicts) conflicts.push_back(to_json(c));
    return nlohmann::ordered_json{{"needsPrompt", plan.needsPrompt},
                                  {"eligibleCount", plan.eligibleCount},
                                  {"conflictCount", plan.conflictCount},
                                  {"conflicts", conflicts}};
}

nlohmann::ordered_json to_json(const DailyNoteMigrationResult& result) {
    nlohmann::ordered_json conflicts = nlohmann::ordered_json::array();
    for (const auto& c : result.conflicts) conflicts.push_back(to_json(c));
    return nlohmann::ordered_json{{"migratedCount", result.migratedCount},
                                  {"backedUpCount", result.backedUpCount},
                                  {"skippedCount", result.skippedCount},
                                  {"conflicts", conflicts}};
}

int compare_daily_note_candidates(const DailyNoteCandidate& a, const DailyNoteCandidate& b) {
    // Listed by weight: the first flag on which the two differ decides, so a note in its managed
    // place beats a typed and titled one elsewhere.
    const std::pair<bool, bool> flags[] = {{at_canonical(a), at_canonical(b)},
                                           {a.typeIsDailyNote, b.typeIsDailyNote},
                                           {a.frontMatterDateMatches, b.frontMatterDateMatches},
                                           {a.hasTitle, b.hasTitle}};
    for (const auto& [x, y] : flags)
        if (x != y) return x ? -1 : 1;
    const fs::path pa(a.relative), pb(b.relative);
    const auto count = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    // With equal flags the shallower path wins: 2024-05-17.md, one component, ranks before
    // journals/2024_05_17.md, two.
    if (count(pa) != count(pb)) return count(pa) < count(pb) ? -1 : 1;
    auto ia = pa.begin(), ib = pb.begin();
    for (; ia != pa.end() && ib != pb.end(); ++ia, ++ib) {
        // Comparing by component differs from comparing whole paths: "a/x" ranks before "a-b/x"
        // here, although "-" sorts before "/" as a byte. The counts are equal by now, so both
        // iterators end together.
        int c = ia->native().compare(ib->native());
        if (c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

Result<DailyNoteMigrationPlan> plan_daily_note_migration(AppState& state) {
    HalvoConfig config;
    const fs::path vault = TRY(vault_folder(state, &config));
    DailyNoteMigrationPlan plan;
    // The plan is still untouched here, so any other layout gets zero counts and no prompt.
    if (resolve_vault_layout_mode(config, vault).mode != VaultLayoutMode::HalvoManaged) return plan;
    auto candidates = TRY(collect_daily_note_candidates(vault, UnreadableNotes::Skip, &plan.skipped));
    // Only what the run will move counts: it leaves a note reached through a link where it is, so
    // counting one would offer the migration again after every run.
    const LinkedNoteCheck links(vault);
    bool duplicate = false;
    for (const auto& [date, group] : group_by_date(candidates)) {
        // Takes the first of equally ranked notes, as the stable sort in the run does, so both
        // keep the same note when given the same order.
        const DailyNoteCandidate& kept = *std::min_element(group.begin(), group.end(), ranks_before);
        // The kept note is recognised by its address, since a comparison by rank could not tell it
        // from an equal one. Linked extras do not count because the run leaves them in place.
        const bool extra_moves = std::any_of(group.begin(), group.end(),
                                             [&](const auto& c) { return &c != &kept && !links.linked(c.path); });
        const fs::path canonical = vault / managed_daily_note_path(kept.date);
        if (extra_moves) {
            // Such a date is reported here only: the kept note is not added to eligibleCount even
            // when it needs moving too.
            plan.conflicts.push_back({date, "duplicate_date", k_duplicate_reason, relatives(group)});
            duplicate = true;
        } else if (entry_exists(canonical) && !lexically_same_path(canonical, kept.path)) {
            plan.conflicts.push_back(
                {date, "canonical_path_occupied", k_occupied_reason, {kept.relative, canonical_relative(kept.date)}});
        } else if (!already_migrated(kept) && !links.linked(kept.path)) {
            ++plan.eligibleCount;
        }
    }
    plan.conflictCount = plan.conflicts.size();
    // An occupied path alone raises no prompt, as the run would only report it again.
    plan.needsPrompt = duplicate || plan.eligibleCount > 0;
    return plan;
}

Result<void> record_migration_prompt_dismissed(AppState& state) {
    const fs::path vault = TRY(vault_folder(state));
    const std::string text = path_text_lossy(vault);
    TRY(update_config(state, [&](HalvoConfig& config) -> Result<void> {
        auto& list = config.ui.dailyNoteMigrationPromptedVaults;
        // The vault is known by its path text, so dismissing twice, or running after a dismissal,
        // adds no second entry.
        if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
        return {};
    }));
    return {};
}

std::optional<nlohmann::ordered_json> daily_note_migration_action_payload(bool flag) {
    if (!flag) return std::nullopt;
    return nlohmann::ordered_json{{"kind", "run_daily_note_migration"}};
}

// Does not look at the layout mode; that check sits in the plan.
Result<DailyNoteMigrationResult> run_daily_note_migration(AppState& state) {
    HalvoConfig config;
    const fs::path vault = TRY(vault_folder(state, &config));
    // A note reached through a link belongs to wherever the link points: it stays as it is.
    const LinkedNoteCheck links(vault);
    auto linked = [&](const DailyNoteCandidate& c) { return links.linked(c.path); };
    DailyNoteMigrationResult result;
    for (auto& [date, group] : group_by_date(TRY(collect_daily_note_candidates(vault, UnreadableNotes::Skip)))) {
        std::stable_sort(group.begin(), group.end(), ranks_before);
        const DailyNoteCandidate& kept = group.front();
        // Starts past the kept note. Each extra is moved before the next backup name is sought, so
        // a name just used is seen as taken.
        for (size_t i = 1; i < group.size(); ++i) {
            if (linked(group[i])) continue;
            fs::path backup = TRY(backup_path_for(vault, date, group[i]));
            TRY(create_parent_folders(backup));
            TRY(move_note_file(group[i].path, backup));
            ++result.backedUpCount;
        }
        const fs::path canonical = vault / managed_daily_note_path(kept.date);
        // A candidate in the canonical place ranks first and would be the kept note, so whatever
        // is found here is not one of this date's extras. Those have already been moved away, even
        // though the kept note now stays where it is.
        if (entry_exists(canonical) && !lexically_same_path(canonical, kept.path)) {
            result.conflicts.push_back({date, "canonical_path_occupied", k_occupied_by_other_reason,
                                        {kept.relative, canonical_relative(kept.date)}});
            continue;
        }
        if (already_migrated(kept) || linked(kept)) continue;
        TRY(migrate_kept(vault, date, kept));
        ++result.migratedCount;
    }
    TRY(sync_vault_after_moves(state, vault, config));
    // Recorded only after the moves and the synchronisation succeed, so a run that fails earlier
    // does not mark the vault as prompted.
    TRY(record_migration_prompt_dismissed(state));
    // Counts dates stopped by an occupied path; linked notes left in place are not included.
    result.skippedCount = result.conflicts.size();
    return result;
}

}  // namespace halvo
