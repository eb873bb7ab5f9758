// The migration ladder of the index database and the lookup indexes added beside it.
//
// All functions take a connection whose caller serialises its use (see database.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "index/database.h"

namespace halvo {

// Creates `blocks_vec` (vec0, one float vector per page keyed by `block_id`) with the connection's
// vector width, when missing. Errors: SQLite's message (for example when vec0 refuses the width).
Result<void> create_vector_table(Database& db);

// The highest version in `schema_version`; 0 when the table is missing, when reading fails or when
// the value is not an unsigned 32-bit number. Never an error.
uint32_t read_schema_version(Database& db);

// Runs one step of the ladder (1 to 10): its guarded column additions, its batch, then records the
// version in `schema_version`. Autocommit: each statement commits on its own, so a step that failed
// part-way runs again from its beginning next time.
// Errors: the step's own text ("applying schema v3 (attachments)", ...) with SQLite's message as
// cause; a failed version insert returns SQLite's message alone.
Result<void> apply_schema_step(Database& db, uint32_t version);

// Brings the file to the latest version from wherever it stands. From version 2 on, a missing
// `blocks_vec` is created again first ("healing missing blocks_vec table"); a file at the latest
// version or above runs no step. An existing `blocks_vec` is never resized.
Result<void> migrate_schema(Database& db);

// Every unresolved wiki link and block reference takes the page whose normalised title is its
// target's key (title_keys.h); among pages of one key the lowest rowid wins, the page a search of
// the title index finds first. Tags are never resolved. One UPDATE, no parameters.
std::string resolve_dangling_links_sql();

// Indexes that keep title lookups off full scans, added with IF NOT EXISTS at every open; they
// leave the schema version alone. Today: the normalised and the folded title of page rows (link
// resolution, backlinks, title lookups, the maintenance scan), the target key of unresolved links
// (backlinks), and unresolved wiki links and block references by source (the maintenance scan's
// broken links).
// The title indexes carry the version of the title keys in their names. Title indexes of another
// version (an older build's ASCII-only keys among them) are dropped; when the page-title index of
// this version was missing, the wiki links and block references are resolved again with the keys
// of this version first: a link whose page has another key is let go, then each unresolved link
// takes the first page of its key (a link whose page still has its key keeps that page).
// Errors: SQLite's message; the resolution is run again at the next open until the indexes exist.
Result<void> ensure_lookup_indexes(Database& db);

// The name of the last of those indexes, for a query that names it. Such a query must still run
// without it: a file whose tables refused it opens all the same.
inline constexpr const char* k_unresolved_wiki_links_index = "idx_links_unresolved_wiki";

}  // namespace halvo
