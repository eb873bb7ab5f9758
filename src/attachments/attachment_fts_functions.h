// Two FTS5 auxiliary functions that give the same answers as FTS5's own bm25() and snippet() for a
// table tokenized by "porter unicode61" (unicode61 with its default options), at a fraction of the
// cost on long texts:
//
//   halvo_bm25(tbl)  bm25() with its default weights, to the last bit: the same inputs and the same
//       arithmetic, but each phrase's instances are counted on their own rather than through the
//       merged instance list, which costs most of bm25()'s time when many phrases are common. Use
//       it as the rank: "... WHERE tbl MATCH ?1 AND rank MATCH 'halvo_bm25()' ORDER BY rank".
//       Given the table's name ('halvo_bm25(''tbl'')'; letters, digits and '_' only), the rows' sizes
//       are read from the table's "_docsize" table in rowid order instead of looked up one by one
//       (index/fts_row_counts.h).
//   halvo_snippet(tbl, column, open, close, ellipsis, tokens)  the text snippet() returns for the
//       same arguments (tokens 2 to 64; other counts are an error). The text is split once, as unicode61 splits it (porter only
//       rewrites tokens; it keeps their places) without stemming anything, and the best window is
//       found without rescoring every instance against every other.
//
// Threads: the functions belong to one connection and run on the thread using it; the registration
// list is guarded internally.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"

struct sqlite3;

namespace halvo {

inline constexpr std::string_view k_attachment_rank_function = "halvo_bm25";
inline constexpr std::string_view k_attachment_snippet_function = "halvo_snippet";

// Registers both functions on `db` unless they already are (idempotent; what they keep goes away
// when the connection closes). False when the connection offers no FTS5 API or no unicode61
// tokenizer: the caller then uses bm25() and snippet(). Error: SQLite's.
Result<bool> ensure_attachment_fts_functions(sqlite3& db);

}  // namespace halvo
