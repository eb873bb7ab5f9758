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

// Runs one step of the ladder (1 to 11): its guarded column additions, its batch, then records the
// version in `schema_version`. Autocommit: each statement commits on its own, so a step that failed
// part-way runs again from its beginning next time.
// Errors: the step's own text ("applying schema v3 (attachments)", ...) with SQLite's message as
// cause; a failed version insert returns SQLite's message alone.
Result<void> apply_schema_step(Database& db, uint32_t version);

// Brings the file to the latest version from wherever it stands. From version 2 on, a missing
// `blocks_vec` is created again first ("healing missing blocks_vec table"); a file at the latest
// version or above runs no step. An existing `blocks_vec` is never resized.
Result<void> migrate_schema(Database& db);

// Every unresolved wiki link and block reference takes the page whose title_key is its
// target_key (title_keys.h); among pages of one key the lowest rowid wins, the page a search of
// the title index finds first. Tags are never resolved. One UPDATE, no parameters.
std::string resolve_dangling_links_sql();

// Makes the title keys (schema step 11's columns) true for every row before the first lookup,
// and their indexes. Run at every open, after migrate_schema; it leaves the schema version alone.
// - Drops every index, trigger or view that calls one of the title functions, and the expression
//   title indexes of earlier builds: the keys live in columns now.
// - The index of the page keys carries the keys' version in its name. When the index of this
//   version is missing (a new file, one an earlier build wrote, keys of another Unicode version),
//   every key is computed again, key indexes of other versions go, and the wiki links and block
//   references are resolved again with the new keys: a link whose page has another key is let
//   go, then each unresolved link takes the first page of its key (a link whose page still has
//   its key keeps that page). That index is made last, so a run that stopped part-way runs again.
// - Otherwise only rows without keys are filled (written by another program, or their title
//   changed by one), and the links resolved again as above when there were any. An index with
//   every key in place is only read.
// Errors: SQLite's message; what did not run runs at the next open. Until then a row without a
// key is never matched (NULL equals nothing), and a stale key never stays: the triggers of step 11
// clear it when another program changes the text.
Result<void> ensure_title_keys(Database& db);

// Indexes that keep the maintenance scan's broken-link check off a full scan, added with IF NOT
// EXISTS at every open: unresolved wiki links and block references by source. A speed-up only;
// they leave the schema version alone. Errors: SQLite's message.
Result<void> ensure_lookup_indexes(Database& db);

// The name of the last of those indexes, for a query that names it. Such a query must still run
// without it: a file whose tables refused it opens all the same.
inline constexpr const char* k_unresolved_wiki_links_index = "idx_links_unresolved_wiki";

}  // namespace halvo
