// The body of the `search` command: full text alone, or full text fused with the nearest page
// vectors when an embedding endpoint is configured.
//
// Lock rule: the query is embedded before the database lock is taken, so a slow or dead
// embedding service delays only this search, never other users of the database. The lock is then
// held once, for both queries. The configuration lock is held only to copy the record.
//
// Threads: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "index/embedding_client.h"
#include "index/search_fts.h"
#include "state/app_state.h"

namespace halvo {

// "auto" and "hybrid" (and no mode) fuse when an endpoint resolves; "fts" never asks the service.
enum class SearchMode { Auto, Fts, Hybrid };

inline constexpr int64_t k_default_search_limit = 20;

// "auto", "fts" or "hybrid"; none for any other text.
std::optional<SearchMode> parse_search_mode(std::string_view text);

// Full text only when the mode is Fts or no endpoint resolves (search_blocks_fts: bm25 scores,
// best first); otherwise hybrid_search with a client built for this call. `limit` defaults to 20.
// Errors: "database not initialized" (checked before any request); the full-text query's
// database error.
Result<std::vector<SearchResult>> search_index(AppState& state, std::string_view query, std::optional<int64_t> limit,
                                               std::optional<SearchMode> mode);

// The fused search with a given client: embeds the query text as typed, with no lock held; when
// that fails, answers the plain full-text result (bm25 scores, unfused). Otherwise, under one hold
// of the database lock, runs the vector query with k = limit (its failure leaves the vector list
// empty) and the full-text query, and answers fuse_search_results of the two.
// Errors: "database not initialized"; the full-text query's database error.
Result<std::vector<SearchResult>> hybrid_search(AppState& state, const EmbeddingClient& client, std::string_view query,
                                                int64_t limit);

}  // namespace halvo
