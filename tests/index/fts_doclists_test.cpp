// A term's rows read from the stored index must be the rows FTS5 itself holds for it, with each
// row's instances and how far they reach, however the table was written: pages so small that
// doclists and position lists run over several, many segments, rows deleted or rewritten in later
// segments, merges left half done, prefix indexes beside the main one.
#include "index/fts_doclists.h"

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/test_support.h"

namespace halvo {
namespace {

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

void run(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message << "\n" << sql;
}

Db open_file(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    return Db(raw);
}

const char* const k_common[] = {"alpha", "beta", "gamma", "delta"};

std::string text_of(std::mt19937& rng, int most_words) {
    std::string text;
    const int words = 1 + int(rng() % unsigned(most_words));
    for (int w = 0; w < words; ++w) {
        if (w) text += ' ';
        text += rng() % 10 < 7 ? std::string(k_common[rng() % 4]) : "w" + std::to_string(rng() % 60);
    }
    return text;
}

struct Layout {
    const char* name;
    const char* options;  // of the table
    int page_size;        // 0: FTS5's own
    bool automerge;
    int merge_steps;  // after every third transaction, a merge this far ('merge' N; 0: none)
    bool optimize;
};

// Rows inserted, deleted, replaced and updated over many small transactions.
void fill(sqlite3* db, const Layout& layout, unsigned seed) {
    run(db, std::string("CREATE VIRTUAL TABLE t USING fts5(body, label") + layout.options + ")");
    if (layout.page_size) run(db, "INSERT INTO t(t, rank) VALUES('pgsz', " + std::to_string(layout.page_size) + ")");
    if (!layout.automerge) run(db, "INSERT INTO t(t, rank) VALUES('automerge', 0)");
    std::mt19937 rng(seed);
    int64_t last = 0;
    for (int transaction = 0; transaction < 14; ++transaction) {
        run(db, "BEGIN");
        for (int step = 0; step < 40; ++step) {
            const unsigned pick = rng() % 10;
            const std::string rowid = std::to_string(1 + int64_t(rng() % uint64_t(last + 1)));
            // Long rows now and then, so that one position list runs over pages.
            const std::string body = text_of(rng, rng() % 15 == 0 ? 400 : 30);
            if (pick < 6 || last < 10) {
                run(db, "INSERT INTO t(rowid, body, label) VALUES (" + std::to_string(++last) + ", '" + body + "', '" +
                            text_of(rng, 3) + "')");
            } else if (pick < 8) {
                run(db, "DELETE FROM t WHERE rowid = " + rowid);
            } else {
                run(db, "UPDATE t SET body = '" + body + "' WHERE rowid = " + rowid);
            }
        }
        run(db, "COMMIT");
        if (layout.merge_steps && transaction % 3 == 2) {
            run(db, "INSERT INTO t(t, rank) VALUES('merge', " + std::to_string(layout.merge_steps) + ")");
        }
    }
    if (layout.optimize) run(db, "INSERT INTO t(t) VALUES('optimize')");
}

// What FTS5 holds for `term`, from its own vocabulary table: per row, the instances and one past
// the last offset in each of the first eight columns, summed.
std::map<int64_t, DoclistRow> held_by_fts5(sqlite3* db, const std::string& term) {
    std::map<int64_t, DoclistRow> rows;
    std::map<std::pair<int64_t, int64_t>, int64_t> column_ends;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT doc, col, offset FROM temp.v WHERE term = ?1", -1, &statement, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(statement, 1, term.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const int64_t rowid = sqlite3_column_int64(statement, 0);
        const std::string column = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        const int64_t offset = sqlite3_column_int64(statement, 2);
        DoclistRow& row = rows[rowid];
        row.rowid = rowid;
        ++row.instances;
        int64_t& end = column_ends[{rowid, column == "body" ? 0 : 1}];
        end = std::max(end, offset + 1);
    }
    sqlite3_finalize(statement);
    for (const auto& [key, end] : column_ends) rows[key.first].least_tokens += end;
    return rows;
}

std::string describe(const std::vector<DoclistRow>& rows) {
    std::string out;
    for (const auto& row : rows) {
        out += std::to_string(row.rowid) + ":" + std::to_string(row.instances) + "/" +
               std::to_string(row.least_tokens) + " ";
    }
    return out;
}

TEST(FtsDoclists, ReadsEachTermAsFts5HoldsIt) {
    const Layout layouts[] = {
        {"small pages, merges left half done", "", 64, false, 5, false},
        {"smallest pages, merged as written", "", 32, true, 0, false},
        {"pages of FTS5's size", "", 0, true, 0, false},
        {"one segment", "", 48, false, 0, true},
        {"prefix indexes", ", prefix='1 2'", 40, false, 3, false},
    };
    std::vector<std::string> terms(std::begin(k_common), std::end(k_common));
    for (int w = 0; w < 60; ++w) terms.push_back("w" + std::to_string(w));
    // Before, between and after every stored term; none is held.
    for (const char* absent : {"0", "aaa", "alphb", "w", "w5x", "zzz"}) terms.push_back(absent);

    testing::TempDir dir;
    unsigned seed = 1;
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        auto db = open_file(dir / (std::to_string(seed) + ".db"));
        fill(db.get(), layout, seed++);
        run(db.get(), "CREATE VIRTUAL TABLE temp.v USING fts5vocab(main, t, instance)");
        FtsDoclists doclists(*db, "t");
        ASSERT_TRUE(doclists.usable());
        for (const auto& term : terms) {
            SCOPED_TRACE(term);
            std::vector<DoclistRow> want;
            for (const auto& [rowid, row] : held_by_fts5(db.get(), term)) want.push_back(row);
            std::vector<DoclistRow> got;
            ASSERT_TRUE(doclists.read_term(term, DoclistRead::RowsAndInstances, got));
            EXPECT_EQ(describe(got), describe(want));

            ASSERT_TRUE(doclists.read_term(term, DoclistRead::Rows, got));
            for (auto& row : want) row = {row.rowid, 1, 0};
            EXPECT_EQ(describe(got), describe(want));
        }
    }
}

TEST(FtsDoclists, TablesItCannotReadAreNotUsed) {
    testing::TempDir dir;
    auto db = open_file(dir / "t.db");
    for (const char* table : {"t", "newer", "broken", "bare"}) {
        run(db.get(), std::string("CREATE VIRTUAL TABLE ") + table + " USING fts5(body)");
        run(db.get(), std::string("INSERT INTO ") + table + "(body) VALUES ('alpha beta'), ('beta')");
    }
    run(db.get(), "UPDATE newer_config SET v = 5 WHERE k = 'version'");
    run(db.get(), "UPDATE broken_data SET block = x'00000000ff' WHERE id = 10");
    run(db.get(), "DROP TABLE bare_idx");
    for (const char* table : {"newer", "broken", "bare", "missing", "t\"; DROP TABLE t; --", ""}) {
        SCOPED_TRACE(table);
        FtsDoclists doclists(*db, table);
        EXPECT_FALSE(doclists.usable());
        std::vector<DoclistRow> rows;
        EXPECT_FALSE(doclists.read_term("beta", DoclistRead::Rows, rows));
    }
    FtsDoclists doclists(*db, "t");
    std::vector<DoclistRow> rows;
    ASSERT_TRUE(doclists.read_term("beta", DoclistRead::RowsAndInstances, rows));
    EXPECT_EQ(describe(rows), "1:1/2 2:1/1 ");
}

}  // namespace
}  // namespace halvo
