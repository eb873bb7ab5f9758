// The vector half of a search and the reciprocal-rank fusion that merges it with the full-text
// half. The command that drives both, with its locks, is search_index (search_index.h).
//
// Threads: as search_fts.h; the caller holds the database lock around search_blocks_vector.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "index/search_fts.h"

struct sqlite3;

namespace halvo {

// The rank offset of the fusion: the hit at 1-based rank r of a list adds 1 / (60 + r).
inline constexpr double k_fusion_rank_offset = 60;

// The `limit` pages whose vectors are nearest to `query_vector` (embedding_to_bytes), nearest
// first, as hits with matchType "vector" and the distance as score. Vectors belong to pages, so
// every hit is a page row (blockId == pageId, content == the title). Errors: the database's, among
// them a vector of another width than the table's and a limit above the table's 4096 neighbours.
Result<std::vector<SearchResult>> search_blocks_vector(sqlite3& db, const std::vector<uint8_t>& query_vector,
                                                       int64_t limit);

// Reciprocal-rank fusion of a full-text and a vector list: each block's score is the sum of
// 1 / (61 + index) over the lists it is in; the first `limit` blocks by score, highest first
// (equal scores keep first-seen order, full-text list first). A block's record comes from the
// full-text list when it is there; matchType says which lists held it ("hybrid" for both).
std::vector<SearchResult> fuse_search_results(const std::vector<SearchResult>& fts_hits,
                                              const std::vector<SearchResult>& vector_hits, int64_t limit);

}  // namespace halvo
