/*
 * Chooses between plain full-text search and the fused search, and falls back to the former when
 * the query cannot be embedded. search_index settles the limit, the configuration and the
 * endpoint, then hands over to full_text_search or hybrid_search. The early database check gives
 * its lock back, so the search itself takes the lock anew.
 */
#include "index/search_index.h"

#include "index/embedding_jobs.h"
#include "index/search_hybrid.h"

namespace halvo {

namespace {

Result<std::vector<SearchResult>> full_text_search(AppState& state, std::string_view query, int64_t limit) {
    return state.with_db([&](sqlite3& db) { return search_blocks_fts(db, query, limit); });
}

}  // namespace

std::optional<SearchMode> parse_search_mode(std::string_view text) {
    if (text == "auto") return SearchMode::Auto;
    if (text == "fts") return SearchMode::Fts;
    if (text == "hybrid") return SearchMode::Hybrid;
    return std::nullopt;
}

Result<std::vector<SearchResult>> search_index(AppState& state, std::string_view query, std::optional<int64_t> limit,
                                               std::optional<SearchMode> mode) {
    int64_t count = limit.value_or(k_default_search_limit);
    auto config = TRY(state.copy_config());
    // Without a database there is nothing to search: do not make the user wait for a request first.
    TRY(state.with_db([](sqlite3&) -> Result<void> { return {}; }));
    auto endpoint = embedding_endpoint(config);
    // An absent mode compares unequal to Fts, so it takes the same path as Auto and Hybrid.
    if (mode == SearchMode::Fts || !endpoint) return full_text_search(state, query, count);
    return hybrid_search(state, build_embedding_client(*endpoint), query, count);
}

Result<std::vector<SearchResult>> hybrid_search(AppState& state, const EmbeddingClient& client, std::string_view query,
                                                int64_t limit) {
    auto vector = request_embedding(client, query);
    if (!vector.ok()) return full_text_search(state, query, limit);
    auto blob = embedding_to_bytes(vector.value());
    return state.with_db([&](sqlite3& db) -> Result<std::vector<SearchResult>> {
        // A failed vector query is dropped here, not returned: the full-text hits still go through
        // fusion, so the best one scores 1/61 instead of its bm25 value.
        auto nearest = search_blocks_vector(db, blob, limit);
        std::vector<SearchResult> vector_hits = nearest.ok() ? std::move(nearest).release_value()
                                                             : std::vector<SearchResult>{};
        auto fts_hits = TRY(search_blocks_fts(db, query, limit));
        return fuse_search_results(fts_hits, vector_hits, limit);
    });
}

}  // namespace halvo
