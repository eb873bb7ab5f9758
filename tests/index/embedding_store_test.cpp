/*
 * Checks the functions that write page vectors to blocks_vec and those that find pages and text to
 * embed. Each test opens a fresh index with a width of three, inserts pages with plain SQL and
 * reads the table back. Stored vectors are compared as hex text, so a check covers the exact bytes
 * and the page they belong to.
 */
#include "index/embedding_store.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "index/embedding_client.h"
#include "index/embedding_service_fixture.h"
#include "index/index_fixtures.h"
#include "index/sqlite_connection.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::column_of;
using testing::insert_page;

class EmbeddingStore : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = testing::open_index(dir.path(), 3);
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        db.emplace(std::move(opened).release_value());
    }
    // Runs even when SetUp failed, in which case db is empty and there is nothing to check.
    void TearDown() override {
        if (db) testing::expect_healthy(*db);
    }
    sqlite3& conn() { return *db->handle(); }
    // Joins id and bytes into one string per row, so a single comparison catches a wrong page, a
    // wrong vector or an extra row.
    std::vector<std::string> stored_vectors() {
        return column_of(conn(), "SELECT block_id || ':' || hex(embedding) FROM blocks_vec ORDER BY block_id");
    }

    testing::TempDir dir;
    std::optional<Database> db;
};

// Must match SQLite's hex(), which writes uppercase digits with the high half of each byte first:
// 0x3F gives 3 and then 15, so "3F".
std::string hex_of(const std::vector<float>& vector) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t byte : embedding_to_bytes(vector)) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

TEST_F(EmbeddingStore, StoringAgainReplacesThePageVector) {
    insert_page(conn(), "pg_a", "A");
    ASSERT_OK(store_page_embedding(conn(), "pg_a", embedding_to_bytes({1, 2, 3})));
    ASSERT_OK(store_page_embedding(conn(), "pg_a", embedding_to_bytes({4, 5, 6})));
    // Exactly one row is expected; a second store that only added a row would leave two.
    EXPECT_EQ(stored_vectors(), std::vector<std::string>{"pg_a:" + hex_of({4, 5, 6})});
}

TEST_F(EmbeddingStore, AVectorOfTheWrongWidthIsRefusedAndTheOldOneStays) {
    insert_page(conn(), "pg_a", "A");
    ASSERT_OK(store_page_embedding(conn(), "pg_a", embedding_to_bytes({1, 2, 3})));
    // Storing replaces the old vector, so a refused replacement must not have removed it already.
    EXPECT_FALSE(store_page_embedding(conn(), "pg_a", embedding_to_bytes({1, 2})).ok());
    EXPECT_EQ(stored_vectors(), std::vector<std::string>{"pg_a:" + hex_of({1, 2, 3})});
}

TEST_F(EmbeddingStore, StoresInsideACallersTransaction) {
    insert_page(conn(), "pg_a", "A");
    // SQLite does not allow BEGIN inside an open transaction, so the store must work within the
    // caller's and leave the commit to it. After the ROLLBACK the vector has to be gone.
    ASSERT_OK(execute_statements(conn(), "BEGIN"));
    ASSERT_OK(store_page_embedding(conn(), "pg_a", embedding_to_bytes({1, 2, 3})));
    ASSERT_OK(execute_statements(conn(), "ROLLBACK"));
    EXPECT_TRUE(stored_vectors().empty());

    ASSERT_OK(execute_statements(conn(), "BEGIN"));
    ASSERT_OK(store_page_embedding(conn(), "pg_a", embedding_to_bytes({1, 2, 3})));
    ASSERT_OK(execute_statements(conn(), "COMMIT"));
    EXPECT_EQ(stored_vectors().size(), 1u);
}

TEST_F(EmbeddingStore, StoresOnlyForPagesStillInTheIndex) {
    insert_page(conn(), "pg_a", "A", {"block"});
    ASSERT_OK_AND_ASSIGN(bool page, store_page_embedding_if_page_exists(conn(), "pg_a", embedding_to_bytes({1, 2, 3})));
    EXPECT_TRUE(page);
    ASSERT_OK_AND_ASSIGN(bool gone, store_page_embedding_if_page_exists(conn(), "pg_gone", embedding_to_bytes({1, 2, 3})));
    EXPECT_FALSE(gone);
    // The block has a row in the same table as the page, so finding the id is not enough: the row
    // must also be a page.
    ASSERT_OK_AND_ASSIGN(bool block, store_page_embedding_if_page_exists(conn(), "pg_a_b1", embedding_to_bytes({1, 2, 3})));
    EXPECT_FALSE(block);
    EXPECT_EQ(stored_vectors(), std::vector<std::string>{"pg_a:" + hex_of({1, 2, 3})});
}

TEST_F(EmbeddingStore, ListsPagesWithoutVectors) {
    insert_page(conn(), "pg_a", "A", {"one"});
    insert_page(conn(), "pg_b", "B");
    insert_page(conn(), "pg_c", "C");
    testing::store_vector(conn(), "pg_b", {1, 1, 1});
    ASSERT_OK_AND_ASSIGN(auto missing, pages_without_embedding(conn()));
    std::sort(missing.begin(), missing.end());
    // The block pg_a_b1 has no vector either but is not listed, because only pages are candidates.
    EXPECT_EQ(missing, (std::vector<std::string>{"pg_a", "pg_c"}));
}

TEST_F(EmbeddingStore, PageTextIsEveryRowInPositionOrder) {
    insert_page(conn(), "pg_a", "Title", {"first", "second"});
    // Out of insertion order on purpose: position decides.
    ASSERT_OK(execute_statements(conn(), "UPDATE blocks SET position = 5 WHERE id = 'pg_a_b1'"));
    // The title is at position 0, "second" at 2 and "first" now at 5, which gives the order
    // expected below.
    ASSERT_OK_AND_ASSIGN(auto blocks, blocks_of_page(conn(), "pg_a"));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_TRUE(blocks[0].is_page);
    EXPECT_EQ(page_embedding_text(blocks), "Title second first");
    // An unknown page is an empty list and not an error, and the text of an empty list is the
    // empty string.
    ASSERT_OK_AND_ASSIGN(auto none, blocks_of_page(conn(), "pg_missing"));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(page_embedding_text({}), "");
}

}  // namespace
}  // namespace halvo
