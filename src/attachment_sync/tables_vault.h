// Which vault the attachment tables of an index belong to.
//
// One index database serves every vault the configuration names in turn, so the rows `attachments`
// holds may be another vault's. The store synchronisation must know: it carries this vault's rows
// that have no record into the store, and must never carry another vault's there (their records
// live in that vault). The tables' vault is kept in a one-row table of the index,
// "attachment_tables_vault", made when first written; an index without it (older, or whose
// tables were never synchronised with rows) names no vault.
//
// Functions take a connection whose caller serialises its use; none opens a transaction.
#pragma once

#include <filesystem>

#include "core/result.h"

struct sqlite3;

namespace halvo {

enum class AttachmentTablesVault {
    ThisVault,     // the tables were last written for `vault`
    NoVault,       // nothing says: rows there were written for the vault in force (older indexes)
    AnotherVault,  // the tables were last written for another folder
};

// Whose the tables are, seen from `vault`. A folder compares equal to the recorded one when both
// name it, or when both exist and are the same directory (a link or another spelling of the path).
// Errors: SQLite's message.
Result<AttachmentTablesVault> attachment_tables_vault(sqlite3& db, const std::filesystem::path& vault);

// Records `vault` as the tables' vault, writing nothing when it is recorded already.
// Errors: SQLite's message.
Result<void> record_attachment_tables_vault(sqlite3& db, const std::filesystem::path& vault);

// Records `vault` when no vault is recorded and `attachments` holds a row: rows written while
// `vault` was in force are its own, also for a synchronisation that later runs for another folder.
// Errors: SQLite's message.
Result<void> claim_attachment_tables(sqlite3& db, const std::filesystem::path& vault);

}  // namespace halvo
