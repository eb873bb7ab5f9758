/*
 * Gives each test an empty vault folder and an open index, runs syncs and reindexes between them,
 * and turns the outcome into strings that tests can compare. The query helpers all go through
 * rows_of, which flattens each row to one line. On top of it, one view describes what the index
 * says and another which exact rows it holds, so a test can tell an equal index from an untouched
 * one.
 */
#include "sync/sync_fixture.h"

#include <algorithm>

#include <sqlite3.h>

#include "index/open_database.h"

namespace halvo::testing {

namespace fs = std::filesystem;

SyncFixture::SyncFixture() : m_vault(m_temp / "vault") {
    fs::create_directories(m_vault);
    // The index lies beside the vault, not in it, so files_on_disk never lists it.
    auto opened = open_database(m_temp / "index.db", 4);
    // A constructor cannot use gtest's fatal assertions, so a failed open throws.
    if (!opened.ok()) throw std::runtime_error(opened.error().to_string());
    m_database.emplace(std::move(opened).release_value());
}

VaultSyncContext SyncFixture::context(bool managed) const {
    VaultSyncContext context = new_vault_sync_context(m_vault);
    context.managed_layout = managed;
    return context;
}

SyncResult SyncFixture::sync(bool managed) {
    auto result = sync_vault(context(managed), db(), m_to_embed);
    // A failed sync marks the test failed but does not end it; the caller gets a default result
    // and carries on.
    EXPECT_TRUE(result.ok()) << result.error().to_string();
    return result.ok() ? result.value() : SyncResult{};
}

SyncResult SyncFixture::reindex(bool managed) {
    auto result = reindex_vault(context(managed), db(), m_to_embed);
    EXPECT_TRUE(result.ok()) << result.error().to_string();
    return result.ok() ? result.value() : SyncResult{};
}

// Maps each full path to the file's bytes, or to "-> target" for a symlink. Plain folders are left
// out, so an empty one that appears or vanishes goes unnoticed.
std::map<std::string, std::string> SyncFixture::files_on_disk() const {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(m_vault); it != fs::recursive_directory_iterator(); ++it) {
        // Asked first because is_regular_file follows links and would record a linked file's bytes
        // as if it were a copy.
        if (it->is_symlink()) {
            files[it->path().string()] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            files[it->path().string()] = read_file(it->path());
        }
    }
    return files;
}

// Joins columns with "|" and writes SQL null as NULL: ("a.md", null, 3) becomes "a.md|NULL|3". A
// statement that does not prepare fails the test and gives no rows.
std::vector<std::string> rows_of(sqlite3& db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_prepare_v2(&db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(&db);
        return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            if (i) row += "|";
            const auto* text = sqlite3_column_text(statement, i);
            row += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return rows;
}

int64_t count_of(sqlite3& db, const std::string& sql) {
    auto rows = rows_of(db, sql);
    // No row gives -1, which no count can equal.
    return rows.empty() ? -1 : std::stoll(rows.front());
}

namespace {

std::vector<std::string> sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

}  // namespace

// Names rows by file path and position instead of ids, so two indexes built separately from the
// same notes can compare equal. The tags keep the kinds of row apart once all are sorted together.
std::vector<std::string> index_shape(sqlite3& db) {
    std::vector<std::string> shape;
    auto add = [&](const std::string& tag, const std::string& sql) {
        for (auto& row : rows_of(db, sql)) shape.push_back(tag + row);
    };
    add("page ", "SELECT f.file_path, b.content FROM files f JOIN blocks b ON b.id = f.page_id");
    // The left join keeps blocks without a parent, whose parent position reads NULL.
    add("block ",
        "SELECT f.file_path, b.position, b.block_type, b.depth, b.is_page, p.position, b.content, b.content_hash "
        "FROM blocks b JOIN files f ON f.page_id = b.page_id LEFT JOIN blocks p ON p.id = b.parent_id");
    // A target's id differs between builds, so only whether the link resolved is shown, as 1 or 0.
    add("link ",
        "SELECT f.file_path, s.position, s.is_page, l.link_type, l.target_title, l.position, "
        "l.target_block_id IS NOT NULL "
        "FROM links l JOIN blocks s ON s.id = l.source_block_id JOIN files f ON f.page_id = s.page_id");
    add("property ",
        "SELECT f.file_path, p.key, p.value, p.value_type FROM properties p JOIN files f ON f.page_id = p.block_id");
    return sorted(std::move(shape));
}

// Unlike index_shape, this includes ids, rowids and times, so a row deleted and written again with
// the same content can still show as a change.
std::vector<std::string> index_rows(sqlite3& db) {
    std::vector<std::string> rows = rows_of(db, "SELECT file_path, page_id, content_hash, synced_at FROM files");
    for (auto& row : rows_of(db, "SELECT id, page_id, parent_id, content, content_hash, rowid, created_at FROM blocks"))
        rows.push_back(row);
    for (auto& row : rows_of(db, "SELECT rowid, * FROM links")) rows.push_back(row);
    for (auto& row : rows_of(db, "SELECT * FROM properties")) rows.push_back(row);
    return sorted(std::move(rows));
}

// Content comes from the blocks table, so a search entry whose rowid has no block gives no hit.
std::vector<std::string> fts_hits(sqlite3& db, const std::string& match) {
    return sorted(rows_of(db,
                          "SELECT f.file_path, b.position, b.content FROM blocks_fts JOIN blocks b ON b.rowid = blocks_fts.rowid "
                          "JOIN files f ON f.page_id = b.page_id WHERE blocks_fts MATCH '" + match + "'"));
}

// Reads like "added 2 updated 0 removed 1; a.md: message", with errors in the order the result
// holds them.
std::string summary(const SyncResult& result) {
    std::string out = "added " + std::to_string(result.added) + " updated " + std::to_string(result.updated) +
                      " removed " + std::to_string(result.removed);
    for (const auto& error : result.errors) out += "; " + error.file_path + ": " + error.error;
    return out;
}

}  // namespace halvo::testing
