/*
 * Stores and compares the folder that the attachment tables were last written for. Reads and
 * writes alike go through recorded_folder, which answers "nothing recorded" for a missing table or
 * row, so asking never creates the table. Claiming fills only an absent record; recording also
 * replaces a different one.
 */
#include "attachment_sync/tables_vault.h"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "index/sqlite_connection.h"
#include "index/sqlite_statement.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// The folder's bytes as recorded: its normal form without a trailing separator. Kept as a blob:
// a folder's name need not be UTF-8.
std::vector<uint8_t> folder_bytes(const fs::path& vault) {
    // Purely textual, so the folder need not exist: "/notes/a/../b/" becomes "/notes/b". The size
    // check keeps the root "/" from becoming empty.
    std::string text = vault.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return std::vector<uint8_t>(text.begin(), text.end());
}

Result<bool> table_present(sqlite3& db) {
    auto s = TRY(prepare_statement(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='attachment_tables_vault'"));
    return s.step();
}

Result<std::optional<std::vector<uint8_t>>> recorded_folder(sqlite3& db) {
    // Checked first because preparing a SELECT on a missing table is an SQLite error.
    if (!TRY(table_present(db))) return std::optional<std::vector<uint8_t>>{};
    auto s = TRY(prepare_statement(db, "SELECT folder FROM attachment_tables_vault WHERE id=1"));
    if (!TRY(s.step())) return std::optional<std::vector<uint8_t>>{};
    return std::optional<std::vector<uint8_t>>(TRY(s.blob(0)));
}

bool same_folder(const std::vector<uint8_t>& recorded, const fs::path& vault) {
    // Equal bytes settle it without the disk, so a folder that is currently absent still matches
    // itself.
    if (recorded == folder_bytes(vault)) return true;
    std::error_code ec;
    // An error here, such as a recorded folder that no longer exists, counts as a different
    // folder.
    const bool same = fs::equivalent(fs::path(std::string(recorded.begin(), recorded.end())), vault, ec);
    return !ec && same;
}

}  // namespace

Result<AttachmentTablesVault> attachment_tables_vault(sqlite3& db, const fs::path& vault) {
    auto recorded = TRY(recorded_folder(db));
    if (!recorded) return AttachmentTablesVault::NoVault;
    return same_folder(*recorded, vault) ? AttachmentTablesVault::ThisVault : AttachmentTablesVault::AnotherVault;
}

Result<void> record_attachment_tables_vault(sqlite3& db, const fs::path& vault) {
    const std::vector<uint8_t> folder = folder_bytes(vault);
    // An empty optional equals no folder, so a first record is written. Another spelling of the
    // same directory differs in bytes and replaces the old one.
    if (TRY(recorded_folder(db)) == folder) return {};
    TRY(execute_statements(db, "CREATE TABLE IF NOT EXISTS attachment_tables_vault ("
                               "id INTEGER PRIMARY KEY CHECK (id = 1), folder BLOB NOT NULL)"));
    // The fixed id makes this replace the single row.
    return run_statement(db, "INSERT OR REPLACE INTO attachment_tables_vault (id, folder) VALUES (1, ?1)", {folder});
}

Result<void> claim_attachment_tables(sqlite3& db, const fs::path& vault) {
    // Another folder's record also stops the claim.
    if (TRY(recorded_folder(db))) return {};
    auto s = TRY(prepare_statement(db, "SELECT 1 FROM attachments LIMIT 1"));
    if (!TRY(s.step())) return {};
    return record_attachment_tables_vault(db, vault);
}

}  // namespace halvo
