// A vault folder in a temporary directory with a real index database next to it, and readers that
// turn the index into comparable text rows.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/result.h"
#include "index/database.h"
#include "index/index_records.h"
#include "support/test_support.h"
#include "sync/vault_sync.h"

namespace halvo::testing {

class SyncFixture : public ::testing::Test {
protected:
    SyncFixture();

    sqlite3& db() { return *m_database->handle(); }
    Database& database() { return *m_database; }
    const std::filesystem::path& vault() const { return m_vault; }
    std::filesystem::path note(std::string_view relative) const { return m_vault / relative; }
    std::string text(std::string_view relative) const { return read_file(note(relative)); }
    void write(std::string_view relative, std::string_view bytes) const { write_file(note(relative), bytes); }

    VaultSyncContext context(bool managed) const;
    // sync_vault / reindex_vault, failing the test on error.
    SyncResult sync(bool managed = true);
    SyncResult reindex(bool managed = true);

    // Every file under the vault (links not followed) with its bytes.
    std::map<std::string, std::string> files_on_disk() const;

    TempDir m_temp;
    std::filesystem::path m_vault;
    std::optional<Database> m_database;
    std::vector<PageToEmbed> m_to_embed;
};

// A query's rows, each row's columns joined with "|" (NULL as "NULL").
std::vector<std::string> rows_of(sqlite3& db, const std::string& sql);
int64_t count_of(sqlite3& db, const std::string& sql);

// The index as sorted text rows that do not depend on generated ids or time stamps: pages (path,
// title), blocks (path, position, type, depth, parent's position, content), links (path, source
// position, type, target title, whether it is resolved: among pages of one title the first found
// wins, so which one is not compared), properties (path, key, value, type).
std::vector<std::string> index_shape(sqlite3& db);

// The stored `files` rows and every block's id, page id, content and hash: equal before and after
// a sync that should change nothing.
std::vector<std::string> index_rows(sqlite3& db);

// Paths of the block rows whose content a full-text query matches, sorted.
std::vector<std::string> fts_hits(sqlite3& db, const std::string& match);

// The counters and errors of a result, without its duration.
std::string summary(const SyncResult& result);

}  // namespace halvo::testing
