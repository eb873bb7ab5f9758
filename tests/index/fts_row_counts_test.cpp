// Row sizes read in rowid order must be the sizes of the rows asked for, however the rows come:
// next to each other, with gaps either side of the step limit, backwards, missing, past the end.
// A position list's reach must be where its instances really end, column by column.
#include "index/fts_row_counts.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace halvo {
namespace {

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

void run(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
}

// Row i holds i % 9 + 1 words in `content` and two in `label`; rows 30 to 49 are deleted.
std::unique_ptr<sqlite3, CloseDb> table_of_known_sizes() {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, CloseDb> db(raw);
    run(raw, "CREATE VIRTUAL TABLE t USING fts5(content, label, tokenize='porter unicode61')");
    for (int i = 1; i <= 400; ++i) {
        std::string words;
        for (int w = 0; w <= i % 9; ++w) words += "word ";
        run(raw, "INSERT INTO t(rowid, content, label) VALUES (" + std::to_string(i) + ", '" + words + "', 'two labels')");
    }
    run(raw, "DELETE FROM t WHERE rowid BETWEEN 30 AND 49");
    return db;
}

int64_t known_size(int64_t rowid) {
    if (rowid < 1 || rowid > 400 || (rowid >= 30 && rowid <= 49)) return -1;
    return rowid % 9 + 1 + 2;
}

TEST(FtsRowSizes, ReadsTheSizeOfEachRowAskedFor) {
    auto db = table_of_known_sizes();
    const std::vector<std::vector<int64_t>> sequences = {
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
        {5, 13, 14, 22, 31, 50, 58, 59, 67, 76, 100, 399, 400},  // gaps of 8, 9 and more; missing rows
        {400, 7, 6, 6, 1, 300, 299},                              // backwards and repeated
        {398, 401, 402, 400, 0, -5, 1},                           // past the end and before the start
    };
    for (const auto& sequence : sequences) {
        FtsRowSizes sizes(*db, "t");
        for (int64_t rowid : sequence) EXPECT_EQ(sizes.read(rowid), known_size(rowid)) << "row " << rowid;
    }
}

TEST(FtsRowSizes, TablesItCannotReadGiveNoSizes) {
    auto db = table_of_known_sizes();
    run(db.get(), "CREATE VIRTUAL TABLE bare USING fts5(content, columnsize=0)");
    run(db.get(), "INSERT INTO bare(rowid, content) VALUES (1, 'a b c')");
    for (const char* table : {"bare", "missing", "t\"; DROP TABLE t; --", ""}) {
        FtsRowSizes sizes(*db, table);
        EXPECT_EQ(sizes.read(1), -1) << table;
    }
    FtsRowSizes sizes(*db, "t");
    EXPECT_EQ(sizes.read(1), 4);
}

TEST(PositionListReach, EndsWhereEachColumnsLastInstanceIs) {
    struct Case {
        std::vector<unsigned char> rest;  // after a first instance at (column 0, offset 5)
        int64_t instances;
        std::array<int64_t, 3> ends;  // of columns 0 to 2
    };
    const Case cases[] = {
        {{}, 0, {6, 0, 0}},
        {{0x03, 0x02}, 2, {7, 0, 0}},                 // offsets 6, 6 + 0
        {{0x81, 0x02}, 1, {134, 0, 0}},               // a two-byte delta of 128
        {{0x01, 0x01, 0x02}, 1, {6, 1, 0}},           // column 1 opens at offset 0
        {{0x04, 0x01, 0x02, 0x05, 0x02}, 3, {8, 0, 4}},  // offset 7 in 0, then 3 and 3 in column 2
        {{0x01, 0x09, 0x04}, 1, {6, 0, 0}},           // a column past those kept adds nothing
    };
    for (const auto& c : cases) {
        ColumnReach reach;
        const unsigned char* begin = c.rest.data();
        EXPECT_EQ(position_list_reach(begin, begin + c.rest.size(), 0, 5, reach), c.instances);
        EXPECT_EQ((std::array<int64_t, 3>{reach.ends[0], reach.ends[1], reach.ends[2]}), c.ends)
            << ::testing::PrintToString(c.rest);
        EXPECT_EQ(reach.tokens(), c.ends[0] + c.ends[1] + c.ends[2]);
    }
}

// A whole list, as the stored index holds it: its instances, and the least row size their reach
// shows over the first eight columns.
TEST(PositionListSummary, CountsInstancesAndTheirReach) {
    struct Case {
        std::vector<unsigned char> list;
        int64_t instances;
        int64_t least_tokens;
    };
    const Case cases[] = {
        {{}, 0, 0},
        {{0x02}, 1, 1},                                // offset 0
        {{0x07, 0x02, 0x03}, 3, 7},                    // offsets 5, 5 + 0, 5 + 1
        {{0x81, 0x02}, 1, 129},                        // a two-byte first offset of 128
        {{0x01, 0x01, 0x04}, 1, 3},                    // only column 1, offset 2
        {{0x03, 0x01, 0x02, 0x02, 0x03}, 3, 2 + 2},    // offset 1 in 0; 0 and 1 in column 2
        {{0x02, 0x01, 0x08, 0x09}, 2, 1},              // column 8 is past those kept
        {{0x01, 0x81, 0x00, 0x02}, 1, 0},              // a two-byte column number (128)
    };
    for (const auto& c : cases) {
        const auto summary = summarize_position_list(c.list.data(), c.list.data() + c.list.size());
        EXPECT_EQ(summary.instances, c.instances) << ::testing::PrintToString(c.list);
        EXPECT_EQ(summary.least_tokens, c.least_tokens) << ::testing::PrintToString(c.list);
    }
}

}  // namespace
}  // namespace halvo
