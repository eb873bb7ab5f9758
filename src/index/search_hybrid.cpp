/*
 * Finds the page vectors nearest to a query and merges ranked hit lists by position alone, since
 * bm25 scores and vector distances do not compare. The fusion passes the full-text list and then
 * the vector list through add_list, which gathers one entry per block, then sorts the entries and
 * cuts them to the limit. Until the records are copied out, entries only point into the two input
 * lists.
 */
#include "index/search_hybrid.h"

#include <algorithm>
#include <map>
#include <string>

#include "index/sqlite_connection.h"

namespace halvo {

namespace {

// The inner joins run on the k neighbours already picked, so a vector whose block or page row is
// gone shortens the list.
constexpr std::string_view k_vector_query =
    "SELECT bv.block_id, b.page_id, pb.content AS page_title, b.content, bv.distance FROM blocks_vec bv "
    "JOIN blocks b ON bv.block_id = b.id JOIN blocks pb ON b.page_id = pb.id "
    "WHERE bv.embedding MATCH ?1 AND k = ?2 ORDER BY bv.distance";

struct FusedBlock {
    std::string block_id;
    double score = 0;
    const SearchResult* fts_hit = nullptr;
    const SearchResult* vector_hit = nullptr;
};

void add_list(std::vector<FusedBlock>& fused, std::map<std::string, size_t, std::less<>>& index_of,
              const std::vector<SearchResult>& hits, const SearchResult* FusedBlock::*slot) {
    for (size_t i = 0; i < hits.size(); ++i) {
        // Positions are kept rather than pointers because push_back may move the entries; for a
        // new block, fused.size() is the position it is about to get.
        auto [it, inserted] = index_of.try_emplace(hits[i].blockId, fused.size());
        if (inserted) fused.push_back({hits[i].blockId, 0, nullptr, nullptr});
        FusedBlock& block = fused[it->second];
        // A block first in both lists scores 1/61 + 1/61, about 0.0328; one first in a single list
        // scores 0.0164.
        block.score += 1.0 / (static_cast<double>(i) + k_fusion_rank_offset + 1);
        if (!(block.*slot)) block.*slot = &hits[i];
    }
}

}  // namespace

Result<std::vector<SearchResult>> search_blocks_vector(sqlite3& db, const std::vector<uint8_t>& query_vector,
                                                       int64_t limit) {
    auto statement = TRY(prepare_statement(db, k_vector_query));
    TRY(statement.bind(1, query_vector));
    TRY(statement.bind(2, limit));
    return read_search_results(statement, "vector");
}

std::vector<SearchResult> fuse_search_results(const std::vector<SearchResult>& fts_hits,
                                              const std::vector<SearchResult>& vector_hits, int64_t limit) {
    std::vector<FusedBlock> fused;
    std::map<std::string, size_t, std::less<>> index_of;
    add_list(fused, index_of, fts_hits, &FusedBlock::fts_hit);
    add_list(fused, index_of, vector_hits, &FusedBlock::vector_hit);
    std::stable_sort(fused.begin(), fused.end(),
                     [](const FusedBlock& a, const FusedBlock& b) { return a.score > b.score; });

    // A negative limit must be caught before the cast, which would turn it into a huge count.
    size_t count = limit <= 0 ? 0 : std::min(fused.size(), static_cast<size_t>(limit));
    std::vector<SearchResult> results;
    results.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const FusedBlock& block = fused[i];
        // add_list fills a slot for each entry it creates, so vector_hit is set whenever fts_hit
        // is null.
        SearchResult hit = block.fts_hit ? *block.fts_hit : *block.vector_hit;
        hit.blockId = block.block_id;
        hit.score = block.score;
        hit.matchType = block.fts_hit && block.vector_hit ? "hybrid" : block.fts_hit ? "fts" : "vector";
        results.push_back(std::move(hit));
    }
    return results;
}

}  // namespace halvo
