// The inputs of FTS5's bm25 ranking, read through two auxiliary functions registered on a
// connection, so that a search can rank a chosen subset of the matching rows itself and still
// produce bm25's exact scores.
//
//   halvo_bm25_counts(tbl, tokens, cache, name)  on any one matching row of the query: a blob of int64:
//       the table's row count, its token count, then for each phrase of the query the number of
//       rows that phrase matches, counted only up to half the table's rows rounded up (from there
//       on bm25's idf is at its floor, so a larger count changes no score). `tokens` names the query's phrases in order, separated by
//       blanks; NULL when their number differs from the query's phrase count. With `cache` 1 the
//       per-phrase counts are kept per connection and table (`name`, the table's name) and reused
//       while the database is unchanged (same data version and change count); only pass 1 inside
//       a read transaction that holds no uncommitted change. With 1, a phrase of one token in many
//       rows is counted from the table's stored index (FtsDoclists) while its first rows agree with
//       FTS5's.
//   halvo_bm25_row(tbl, first, count [, floor [, name]])  on each row: a blob of int64: the row's
//       token count (-1 when left to the caller), a lower bound on it (how far the row's instances
//       reach into its columns), then the number of instances of phrases first .. first+count-1 in
//       the row. `floor`, a blob of doubles {floor, average row length, idf of each of those
//       phrases} (or NULL: none): NULL for a row whose bm25 sum over those phrases stays below the
//       floor. `name`, the table's name: row sizes are read from its "_docsize" table in rowid order
//       rather than looked up one by one, and once those reads have agreed with the lookups on the
//       statement's first rows, left to the caller (FtsRowSizes). Instances are counted from each
//       phrase's position list (index/fts_row_counts.h).
//   halvo_bm25_walk(tbl, name [, tokens])  on any one matching row: every row of every phrase of the
//       query, read by walking each phrase's rows inside FTS5 rather than stepping a statement through
//       the rows they match together: a blob of int64, for each phrase in order its row count n, then
//       n records of k_walk_fields in rowid order: rowid, instances of the phrase, the row's token
//       count (-1 when left to the caller, as above) and a lower bound on it from the phrase's
//       instances alone. `name` as for halvo_bm25_row. `tokens` (the phrases' texts as for
//       halvo_bm25_counts; only inside a read transaction that holds no uncommitted change): a
//       phrase of one token in many rows is read from the table's stored index instead
//       (FtsDoclists, sizes left to the caller) while its first rows agree with FTS5's walk. The
//       blob is the connection's: read it before the next halvo_bm25_walk on the connection.
//
// Threads: the functions belong to one connection and run on the thread using it; the caller
// serialises the connection as for any statement. The registration list is guarded internally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.h"

struct sqlite3;
struct fts5_api;

namespace halvo {

inline constexpr std::string_view k_bm25_counts_function = "halvo_bm25_counts";
inline constexpr std::string_view k_bm25_row_function = "halvo_bm25_row";
inline constexpr std::string_view k_bm25_walk_function = "halvo_bm25_walk";
inline constexpr size_t k_walk_fields = 4;

// The connection's FTS5 API (to register auxiliary functions, find tokenizers); null when it has none.
fts5_api* fts5_api_of(sqlite3& db);

// Registers both functions on `db` unless they already are (idempotent; the state they keep goes
// away when the connection closes). False when the connection offers no FTS5 API. Error: SQLite's.
Result<bool> ensure_bm25_functions(sqlite3& db);

}  // namespace halvo
