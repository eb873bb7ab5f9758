/*
 * Writes and reads page vectors through SQLite. Both store functions run replace_vector inside
 * in_savepoint, so its delete and insert take effect together or not at all; the conditional one
 * puts its page check in the same savepoint. The remaining functions supply the back-fill: which
 * pages lack a vector, their rows, and the text joined from those rows.
 */
#include "index/embedding_store.h"

#include "index/sqlite_connection.h"

namespace halvo {

namespace {

constexpr std::string_view k_savepoint = "SAVEPOINT store_page_embedding";
constexpr std::string_view k_release = "RELEASE store_page_embedding";
// ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after it closes it, so
// no transaction stays open behind a failed store.
constexpr std::string_view k_rollback = "ROLLBACK TO store_page_embedding; RELEASE store_page_embedding";

// The delete matches no row on a page's first store, which is no error. A failure at any step
// returns early and leaves the undoing to in_savepoint.
Result<void> replace_vector(sqlite3& db, std::string_view page_id, const std::vector<uint8_t>& blob) {
    auto remove = TRY(prepare_statement(db, "DELETE FROM blocks_vec WHERE block_id = ?1"));
    TRY(remove.bind(1, std::string(page_id)));
    TRY(remove.run());
    auto insert = TRY(prepare_statement(db, "INSERT INTO blocks_vec(block_id, embedding) VALUES (?1, ?2)"));
    TRY(insert.bind(1, std::string(page_id)));
    TRY(insert.bind(2, blob));
    TRY(insert.run());
    return {};
}

Result<bool> page_exists(sqlite3& db, std::string_view page_id) {
    auto query = TRY(prepare_statement(db, "SELECT 1 FROM blocks WHERE id = ?1 AND is_page = 1"));
    TRY(query.bind(1, std::string(page_id)));
    return query.step();
}

// Runs `body` inside a savepoint: released on success, rolled back on error.
template <typename Body>
auto in_savepoint(sqlite3& db, Body&& body) -> decltype(body()) {
    TRY(execute_statements(db, k_savepoint));
    auto result = body();
    if (!result.ok()) {
        (void)execute_statements(db, k_rollback);
        return result;
    }
    // Outside a caller's transaction this release is the commit and can itself fail, for example
    // on a busy database; the savepoint is then still open and must be rolled back.
    if (auto released = execute_statements(db, k_release); !released.ok()) {
        (void)execute_statements(db, k_rollback);
        return released.release_error();
    }
    return result;
}

}  // namespace

Result<void> store_page_embedding(sqlite3& db, std::string_view page_id, const std::vector<uint8_t>& blob) {
    return in_savepoint(db, [&] { return replace_vector(db, page_id, blob); });
}

Result<bool> store_page_embedding_if_page_exists(sqlite3& db, std::string_view page_id,
                                                 const std::vector<uint8_t>& blob) {
    return in_savepoint(db, [&]() -> Result<bool> {
        // A missing page is a successful result holding false, so the savepoint is released with
        // nothing written rather than rolled back.
        if (!TRY(page_exists(db, page_id))) return false;
        TRY(replace_vector(db, page_id, blob));
        return true;
    });
}

Result<std::vector<std::string>> pages_without_embedding(sqlite3& db) {
    // The left join gives a page without a vector a null bv.block_id, which the WHERE clause
    // keeps.
    auto query = TRY(prepare_statement(
        db, "SELECT b.id FROM blocks b LEFT JOIN blocks_vec bv ON b.id = bv.block_id "
            "WHERE b.is_page = 1 AND bv.block_id IS NULL"));
    return collect_string_rows(query);
}

Result<std::vector<BlockRecord>> blocks_of_page(sqlite3& db, std::string_view page_id) {
    auto query = TRY(prepare_statement(
        db, "SELECT id,page_id,parent_id,content,content_hash,block_type,depth,position,is_page,created_at,updated_at "
            "FROM blocks WHERE page_id=?1 ORDER BY position"));
    return collect_block_records(query, {std::string(page_id)});
}

std::string page_embedding_text(const std::vector<BlockRecord>& blocks) {
    std::string text;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Goes by index, not by content, so an empty row still adds its blank: "a", "", "b" gives
        // "a", two blanks, "b". No rows give an empty text.
        if (i > 0) text += ' ';
        text += blocks[i].content;
    }
    return text;
}

}  // namespace halvo
