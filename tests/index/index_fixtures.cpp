/*
 * Makes index databases for the tests and judges whether they are sound. One helper opens a bare
 * connection, and the next runs the schema steps on it up to the version asked for. The health
 * check asks its questions through query_column, which reports a failure to the running test
 * instead of returning it, then repeats the integrity check on a second, read-only connection to
 * the same file.
 */
#include "index/index_fixtures.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "index/migrations.h"
#include "index/vector_extension.h"

namespace halvo::testing {

Result<Database> open_unmigrated(const std::filesystem::path& path, uint32_t dimensions) {
    TRY(register_vector_extension());
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The handle is wrapped before rc is looked at: sqlite3_open_v2 normally hands one out even
    // when it fails, and sqlite_error needs it for the message.
    Database db(handle, dimensions);
    if (rc != SQLITE_OK) return sqlite_error(handle);
    TRY(db.execute("PRAGMA foreign_keys=ON;"));
    return db;
}

Result<Database> database_at_version(const std::filesystem::path& path, uint32_t version, uint32_t dimensions) {
    Database db = TRY(open_unmigrated(path, dimensions));
    // Steps run in ascending order and the first failure ends the build; version 0 runs none.
    for (uint32_t step = 1; step <= version; ++step) TRY(apply_schema_step(db, step));
    return db;
}

std::vector<std::string> query_column(Database& db, const std::string& sql) {
    std::vector<std::string> out;
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement.ok()) << sql << ": " << statement.error().to_string();
    if (!statement.ok()) return out;
    while (true) {
        auto row = statement->step();
        EXPECT_TRUE(row.ok()) << sql << ": " << row.error().to_string();
        if (!row.ok() || !*row) break;
        const unsigned char* text = sqlite3_column_text(statement->handle(), 0);
        // SQLite turns numbers into text here, so a count of 3 reads as "3". The text is copied
        // because the pointer lasts only until the next step.
        out.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    return out;
}

int64_t query_integer(Database& db, const std::string& sql) {
    auto rows = query_column(db, sql);
    EXPECT_EQ(rows.size(), 1u) << sql;
    return rows.empty() ? -1 : std::stoll(rows[0]);
}

namespace {

// The check once more through a connection of its own, with none of the functions the program
// registers on its connections: as the stock shell or any other program opens the file.
void expect_checks_without_our_functions(Database& db) {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    // An in-memory or temporary database has no file name, so a second connection could not reach
    // it.
    if (!file || !*file) return;
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(file, &handle, SQLITE_OPEN_READONLY, nullptr);
    Database plain(handle, db.vector_dimensions());
    ASSERT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(handle);
    EXPECT_EQ(query_column(plain, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << "without our functions";
}

}  // namespace

void expect_healthy(Database& db) {
    EXPECT_EQ(query_column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    expect_checks_without_our_functions(db);
    EXPECT_TRUE(query_column(db, "PRAGMA foreign_key_check").empty());
    for (const char* table : {"blocks_fts", "attachments_fts", "attachment_segments_fts"}) {
        auto exists = table_exists(db, table);
        ASSERT_TRUE(exists.ok());
        if (!*exists) continue;
        // rank 1 also compares the index with its external content table.
        std::string sql = std::string("INSERT INTO ") + table + "(" + table + ", rank) VALUES('integrity-check', 1)";
        // Inserting into the column named after the table is an FTS5 command and adds no row. A
        // mismatch makes the statement itself fail, so its error is the finding.
        auto checked = db.execute(sql);
        EXPECT_TRUE(checked.ok()) << table << ": " << (checked.ok() ? "" : checked.error().to_string());
    }
}

uint32_t vector_table_width(Database& db) {
    auto rows = query_column(db, "SELECT sql FROM sqlite_master WHERE name='blocks_vec'");
    if (rows.empty()) return 0;
    auto open = rows[0].find("float[");
    if (open == std::string::npos) return 0;
    // "float[" is six characters: from "float[4]" the rest starts "4]", and stoul stops at the
    // bracket with 4.
    return static_cast<uint32_t>(std::stoul(rows[0].substr(open + 6)));
}

}  // namespace halvo::testing
