// The vector of a page in `blocks_vec`: one row per page, keyed by the page id, holding the
// embedding of the page's whole text. Also the two reads the embedding work needs.
//
// Every function takes a connection whose use the caller serialises (the application holds its
// database lock around each call). Database errors come back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "index/index_records.h"

struct sqlite3;

namespace halvo {

// Stores `blob` (embedding_to_bytes) as the vector of `page_id`, replacing any earlier one. The
// vector table refuses INSERT OR REPLACE, so this deletes and inserts inside one savepoint: the old
// vector stays when the insert fails, and the call works inside or outside a caller's transaction.
// Errors: the database's, for example a blob whose length is not the table's width.
Result<void> store_page_embedding(sqlite3& db, std::string_view page_id, const std::vector<uint8_t>& blob);

// As store_page_embedding, but only while `page_id` is still a page of the index, checked in the
// same savepoint. For work that read the page under one lock and stores under a later one: a page
// removed in between must not leave a vector that no page owns. Answers whether it stored.
Result<bool> store_page_embedding_if_page_exists(sqlite3& db, std::string_view page_id,
                                                 const std::vector<uint8_t>& blob);

// The ids of all pages without a vector, in no defined order.
Result<std::vector<std::string>> pages_without_embedding(sqlite3& db);

// The rows of a page, the page row included, ordered by position.
Result<std::vector<BlockRecord>> blocks_of_page(sqlite3& db, std::string_view page_id);

// The text embedded for a page: the content of each row, joined with one blank.
std::string page_embedding_text(const std::vector<BlockRecord>& blocks);

}  // namespace halvo
