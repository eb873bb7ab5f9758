// Full-text search over the note blocks: a typed query becomes an FTS5 match expression, run
// against `blocks_fts` with bm25 ranking; plus the search hit record shared by every search of the
// index, and a whitespace helper for showing snippets.
//
// All functions run on the caller's thread and keep no state. search_blocks_fts uses the
// connection it is given: the caller holds the database lock for the whole call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "index/sqlite_statement.h"

struct sqlite3;

namespace halvo {

// One search hit. `score` depends on how the hit was found: bm25 for "fts" (negative, lower is
// better), the vector distance for "vector" (lower is nearer), and the fused rank score (higher is
// better) for every hit that went through fusion. Scores of different kinds do not compare.
struct SearchResult {
    std::string blockId;    // a "pg_" id for a page row
    std::string pageId;
    std::string pageTitle;  // the content of the page row
    std::string content;
    double score = 0;
    std::string matchType;  // "fts", "vector" or "hybrid"
    bool operator==(const SearchResult&) const = default;
};

// {"blockId", "pageId", "pageTitle", "content", "score", "matchType"}, in this order.
nlohmann::ordered_json to_json(const SearchResult& result);

// The match expression of a typed query: its alphanumeric runs (Unicode Alphabetic, or numeric
// Nd/Nl/No), each character lower-cased on its own, tokens of fewer than two characters dropped
// unless every token is that short, first occurrences only; each token in double quotes, joined
// with " OR ". None when the query has no alphanumeric character. No quote or operator can reach
// the expression, so any text is safe to pass.
std::optional<std::string> build_fts_query(std::string_view query);

// The tokens of that expression, in order, unquoted; empty when there is none.
std::vector<std::string> fts_query_tokens(std::string_view query);

// The best `limit` blocks for the query, best first (ascending bm25; equal scores by rowid), all
// with matchType "fts". A block whose page row is missing is left out. A query without tokens
// answers an empty list without touching the database. Scores are bm25()'s, but only the rows that
// can still rank are scored; a read transaction is opened for the call when none is open.
// Registers two functions on the connection on first use (fts_bm25_functions.h).
// Errors: the database's (no partial list).
Result<std::vector<SearchResult>> search_blocks_fts(sqlite3& db, std::string_view query, int64_t limit);

// The text's pieces between runs of Unicode White_Space, joined with one blank.
std::string collapse_whitespace(std::string_view text);

// Steps a search statement whose columns are block id, page id, page title, content and score,
// in that order, into results of the given match type.
Result<std::vector<SearchResult>> read_search_results(Statement& statement, std::string_view match_type);

}  // namespace halvo
