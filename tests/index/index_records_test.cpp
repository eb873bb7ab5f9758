/*
 * Checks how rows of the index become records: values in the expected types, exact error texts for
 * the others, and the JSON written for a sync result. Each database test starts from a fresh file
 * with the same three blocks and one file row. Bad rows come from SELECTs of literals, so that a
 * single column can have the wrong type without the schema having a say.
 */
#include "index/index_records.h"

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "index/index_fixtures.h"
#include "index/open_database.h"
#include "index/sync_result_json.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::TempDir;

// The order is part of the contract: records are read by column index, as the error texts below
// show with content at 3 and updated_at at 10.
constexpr const char* k_block_columns =
    "SELECT id,page_id,parent_id,content,content_hash,block_type,depth,position,is_page,created_at,updated_at "
    "FROM blocks";

// The rows differ on purpose: a page with its columns written out, a heading that leaves some to
// their defaults, and a block with no parent and an is_page of 2.
class IndexRecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = open_database(m_dir / "index.db", 4);
        ASSERT_OK(db);
        m_db.emplace(std::move(db).release_value());
        // The local `db` hides the method of that name, hence this->. A fatal failure in SetUp
        // keeps the test body from running, so db() is not reached with m_db empty.
        ASSERT_OK(this->db().execute(R"sql(
            INSERT INTO blocks(id,page_id,content,content_hash,block_type,position,is_page,created_at,updated_at)
                VALUES ('pg_1','pg_1','Title','th','page',0,1,'2024-01-02 03:04:05','2024-01-02 03:04:06');
            INSERT INTO blocks(id,page_id,parent_id,content,block_type,depth,position,is_page)
                VALUES ('blk_1','pg_1','pg_1','first','heading',2,1,0);
            INSERT INTO blocks(id,page_id,parent_id,content,position,is_page)
                VALUES ('blk_2','pg_1',NULL,'second',2,2);
            INSERT INTO files(file_path,page_id,content_hash,synced_at)
                VALUES ('/vault/a.md','pg_1','fh','2024-01-02 03:04:07');
        )sql"));
    }
    Database& db() { return *m_db; }

    // Declared before m_db, so the connection is destroyed first, while its directory object still
    // exists.
    TempDir m_dir;
    std::optional<Database> m_db;
};

TEST_F(IndexRecordsTest, BlockRowsReadBack) {
    ASSERT_OK_AND_ASSIGN(Statement statement, db().prepare(std::string(k_block_columns) + " WHERE page_id=?1 ORDER BY position"));
    ASSERT_OK_AND_ASSIGN(auto records, collect_block_records(statement, {std::string("pg_1")}));
    ASSERT_EQ(records.size(), 3u);

    BlockRecord page{"pg_1", "pg_1", std::nullopt, "Title", "th", "page", 0, 0, true,
                     "2024-01-02 03:04:05", "2024-01-02 03:04:06"};
    EXPECT_EQ(records[0], page);
    EXPECT_EQ(records[1].parent_id, std::optional<std::string>("pg_1"));
    EXPECT_EQ(records[1].depth, 2);
    EXPECT_EQ(records[1].block_type, "heading");
    EXPECT_FALSE(records[1].is_page);
    // is_page 2 is not a page; a NULL parent is no parent.
    EXPECT_FALSE(records[2].is_page);
    EXPECT_EQ(records[2].parent_id, std::nullopt);

    // The same statement runs again with new parameters.
    ASSERT_OK_AND_ASSIGN(auto none, collect_block_records(statement, {std::string("pg_missing")}));
    EXPECT_TRUE(none.empty());
}

TEST_F(IndexRecordsTest, BlockRowErrors) {
    // A value of another SQL type in any column but parent_id stops the read, naming the column.
    struct Case { const char* select; const char* want; };
    // Each SELECT gives eleven values in the order of k_block_columns, one of them wrong and
    // mostly given its name by an alias. A literal has no column affinity, so '2' AS depth stays
    // Text instead of becoming 2. parent_id also takes NULL, so its bad value is a number.
    const Case cases[] = {
        {"SELECT 'a','a',NULL,NULL AS content,'h','p',0,0,1,'c','u'", "invalid column type Null at index: 3, name: content"},
        {"SELECT NULL AS id,'a',NULL,'x','h','p',0,0,1,'c','u'", "invalid column type Null at index: 0, name: id"},
        {"SELECT 'a','a',7 AS parent_id,'x','h','p',0,0,1,'c','u'", "invalid column type Integer at index: 2, name: parent_id"},
        {"SELECT 'a','a',NULL,'x','h','p','2' AS depth,0,1,'c','u'", "invalid column type Text at index: 6, name: depth"},
        {"SELECT 'a','a',NULL,'x','h','p',0,0.5 AS position,1,'c','u'", "invalid column type Real at index: 7, name: position"},
        {"SELECT 'a','a',NULL,'x','h','p',0,0,NULL AS is_page,'c','u'", "invalid column type Null at index: 8, name: is_page"},
        {"SELECT 'a','a',NULL,'x','h','p',0,0,1,'c',NULL AS updated_at", "invalid column type Null at index: 10, name: updated_at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.select);
        ASSERT_OK_AND_ASSIGN(Statement statement, db().prepare(c.select));
        auto records = collect_block_records(statement, {});
        ASSERT_FALSE(records.ok());
        EXPECT_EQ(records.error().message(), c.want);
    }

    // An error on a later row drops the rows read before it.
    ASSERT_OK_AND_ASSIGN(Statement mixed, db().prepare("SELECT 'a','a',NULL,'x','h','p',0,0,1,'c','u' "
                                                       "UNION ALL SELECT 'b','a',NULL,NULL,'h','p',0,0,1,'c','u'"));
    // Reading one row at a time shows that the first row is good by itself; collecting the same
    // statement afterwards must still fail as a whole.
    ASSERT_OK_AND_ASSIGN(BlockRows rows, query_block_rows(mixed, {}));
    ASSERT_OK_AND_ASSIGN(auto first, next_block_record(rows));
    EXPECT_EQ(first->id, "a");
    EXPECT_FALSE(next_block_record(rows).ok());
    EXPECT_FALSE(collect_block_records(mixed, {}).ok());

    ASSERT_OK_AND_ASSIGN(Statement one_parameter, db().prepare(std::string(k_block_columns) + " WHERE page_id=?1"));
    // SQLite treats an unbound parameter as NULL, and page_id=NULL matches nothing, so without the
    // count check this mistake would look like an empty result.
    auto count = collect_block_records(one_parameter, {});
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().message(), "wrong number of parameters: expected 1, got 0");
}

TEST_F(IndexRecordsTest, FileRecords) {
    FileRecord want{"/vault/a.md", "pg_1", "fh", "2024-01-02 03:04:07"};
    ASSERT_OK_AND_ASSIGN(auto all, load_file_records(db()));
    EXPECT_EQ(all, std::vector<FileRecord>{want});

    struct Case { const char* path; bool want_found; };
    // The path must match exactly: a capital letter or a lost leading slash is another file, and
    // an unknown path is an empty answer, not an error.
    const Case cases[] = {{"/vault/a.md", true}, {"/vault/b.md", false}, {"/vault/A.md", false}, {"vault/a.md", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_OK_AND_ASSIGN(auto found, file_record_by_path(db(), c.path));
        EXPECT_EQ(found.has_value(), c.want_found);
        if (found) {
            EXPECT_EQ(*found, want);
        }
    }
}

TEST_F(IndexRecordsTest, StringRows) {
    ASSERT_OK_AND_ASSIGN(Statement ids, db().prepare("SELECT id FROM blocks ORDER BY position"));
    ASSERT_OK_AND_ASSIGN(auto values, collect_string_rows(ids));
    EXPECT_EQ(values, (std::vector<std::string>{"pg_1", "blk_1", "blk_2"}));

    struct Case { const char* select; const char* want; };
    // The first row by position is the page, whose parent is NULL, so the first read already
    // stops. The depth is refused although SQLite could convert it to text.
    const Case cases[] = {
        {"SELECT parent_id FROM blocks ORDER BY position", "invalid column type Null at index: 0, name: parent_id"},
        {"SELECT depth FROM blocks", "invalid column type Integer at index: 0, name: depth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.select);
        ASSERT_OK_AND_ASSIGN(Statement statement, db().prepare(c.select));
        auto collected = collect_string_rows(statement);
        ASSERT_FALSE(collected.ok());
        EXPECT_EQ(collected.error().message(), c.want);
    }
}

TEST(SyncResultJson, KeysInOrder) {
    struct Case { SyncResult result; const char* want; };
    // The last case holds the largest 32-bit and 64-bit unsigned values. Passed through a signed
    // type they would turn negative, and a double would round the duration up to
    // 18446744073709551616.
    const Case cases[] = {
        {{}, R"({"added":0,"updated":0,"removed":0,"errors":[],"duration_ms":0})"},
        {{3, 1, 2, {{"/v/a.md", "parsing front matter"}, {"pg_1", "empty embedding response"}}, 1234},
         R"({"added":3,"updated":1,"removed":2,"errors":[{"file_path":"/v/a.md","error":"parsing front matter"},)"
         R"({"file_path":"pg_1","error":"empty embedding response"}],"duration_ms":1234})"},
        {{4294967295u, 0, 0, {}, 18446744073709551615ull},
         R"({"added":4294967295,"updated":0,"removed":0,"errors":[],"duration_ms":18446744073709551615})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // The dumped text is compared, not a parsed value, so the order of the keys counts too.
        EXPECT_EQ(dump_compact(to_json(c.result)), c.want);
    }
}

}  // namespace
}  // namespace halvo
