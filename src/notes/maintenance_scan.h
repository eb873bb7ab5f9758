// The vault maintenance scan: broken wiki-links, source notes no ordinary note cites, synthesis
// notes missing their sources section or older than their sources, notes without links, the
// pending daily-note and notes-folder migrations with their conflicts, and the files those
// migrations cannot read. It only reads.
//
// Any thread may call these. The two migration plans read files, not the index, and run before the
// database lock is taken; the lock is then held for the rest of the scan.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "notes/daily_note_migration.h"
#include "notes/page_queries.h"
#include "state/app_state.h"

namespace halvo {

// One finding; JSON keys in field order, absent values as null.
struct MaintenanceIssue {
    std::string id;
    std::string kind;
    std::string severity;  // "low", "medium" or "high"
    std::optional<std::string> pageId;
    std::string title;
    std::string detail;
    std::optional<std::string> actionLabel;
    std::optional<nlohmann::ordered_json> actionPayload;  // keys in ascending byte order
    bool operator==(const MaintenanceIssue&) const = default;
};

// The findings as a JSON array, written compactly: an object per finding.
std::string maintenance_issues_json(const std::vector<MaintenanceIssue>& issues);

// page id -> its "type" property (none without one).
using PageTypeMap = std::unordered_map<std::string, std::optional<std::string>>;

// How the scan reads each page's backlinks and outgoing links: only until a row settles what it
// asks (FirstMatch), or every row of the page's backlink and outgoing-link queries (PerPage). Both
// give the same findings.
enum class LinkQueries { FirstMatch, PerPage };

// Error: "database not initialized", a query's text, a synthesis note's read failure, a migration
// plan's text. Nothing is answered in part.
Result<std::vector<MaintenanceIssue>> scan_vault_maintenance(AppState& state,
                                                             LinkQueries queries = LinkQueries::FirstMatch);

// The ids of resolved wiki-links and block references whose target has type "source", ascending.
std::set<std::string> linked_source_page_ids(const std::vector<OutgoingLink>& links, const PageTypeMap& types);

size_t count_duplicate_date_conflicts(const std::vector<DailyNoteMigrationConflict>& conflicts);
// The conflicts that are not "duplicate_date".
size_t count_blocking_conflicts(const std::vector<DailyNoteMigrationConflict>& conflicts);

// None without the flag; "Run backup + migration" with duplicates, else "Run migration".
std::optional<std::string> daily_note_migration_action_label(bool flag, size_t duplicates);
// "Run migration" with the flag, else none.
std::optional<std::string> page_folder_migration_action_label(bool flag);

// Stable sort by kind, then title, both as bytes.
void sort_maintenance_issues(std::vector<MaintenanceIssue>& issues);

}  // namespace halvo
