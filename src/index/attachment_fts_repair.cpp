/*
 * Compares the stored text of three attachment triggers with the texts held here and, when one is
 * missing or differs, drops and recreates all three and rebuilds the full-text tables in one
 * transaction. The check runs before the transaction, so a file whose triggers are current takes
 * no write lock. The same texts serve as the statements to run and as the expected value of the
 * check.
 */
#include "index/attachment_fts_repair.h"

#include <string>

namespace halvo {

namespace {

struct TriggerText {
    // The text must stay exactly as SQLite keeps it in sqlite_master, starting "CREATE TRIGGER"
    // and ending at END without a semicolon. Otherwise the comparison would fail, and the rebuild
    // would run, at each open.
    const char* name;
    const char* sql;
};

// Each statement adds or removes an entry only for a text that has one.
constexpr TriggerText k_triggers[] = {
    {"attachments_ai",
     "CREATE TRIGGER attachments_ai AFTER INSERT ON attachments BEGIN\n"
     "    INSERT INTO attachments_fts(rowid, extracted_text, original_name)\n"
     "    SELECT new.rowid, new.extracted_text, new.original_name WHERE new.extracted_text IS NOT NULL;\n"
     "END"},
    {"attachments_au",
     "CREATE TRIGGER attachments_au AFTER UPDATE ON attachments BEGIN\n"
     "    INSERT INTO attachments_fts(attachments_fts, rowid, extracted_text, original_name)\n"
     "    SELECT 'delete', old.rowid, old.extracted_text, old.original_name WHERE old.extracted_text IS NOT NULL;\n"
     "    INSERT INTO attachments_fts(rowid, extracted_text, original_name)\n"
     "    SELECT new.rowid, new.extracted_text, new.original_name WHERE new.extracted_text IS NOT NULL;\n"
     "END"},
    {"attachments_ad",
     "CREATE TRIGGER attachments_ad AFTER DELETE ON attachments BEGIN\n"
     "    INSERT INTO attachments_fts(attachments_fts, rowid, extracted_text, original_name)\n"
     "    SELECT 'delete', old.rowid, old.extracted_text, old.original_name WHERE old.extracted_text IS NOT NULL;\n"
     "END"},
};

Result<bool> triggers_current(Database& db) {
    for (const auto& trigger : k_triggers) {
        Statement statement = TRY(db.prepare("SELECT sql FROM sqlite_master WHERE type='trigger' AND name=?1"));
        TRY(statement.bind(1, std::string(trigger.name)));
        if (!TRY(statement.step())) return false;
        if (TRY(statement.optional_text(0)) != std::string(trigger.sql)) return false;
    }
    return true;
}

Result<void> replace_triggers(Database& db) {
    for (const auto& trigger : k_triggers) {
        TRY(db.execute(std::string("DROP TRIGGER IF EXISTS ") + trigger.name));
        TRY(db.execute(trigger.sql));
    }
    // FTS5's 'rebuild' drops the index and reads the content table again, which also clears stale
    // entries.
    TRY(db.execute("INSERT INTO attachments_fts(attachments_fts) VALUES ('rebuild')"));
    if (TRY(table_exists(db, "attachment_segments_fts")))
        TRY(db.execute("INSERT INTO attachment_segments_fts(attachment_segments_fts) VALUES ('rebuild')"));
    return {};
}

}  // namespace

Result<void> repair_attachment_fts_triggers(Database& db) {
    if (!TRY(table_exists(db, "attachments")) || !TRY(table_exists(db, "attachments_fts"))) return {};
    if (TRY(triggers_current(db))) return {};
    // Takes the write lock up front, so a busy database fails here, before a trigger is dropped.
    TRY(db.execute("BEGIN IMMEDIATE"));
    auto replaced = replace_triggers(db);
    if (!replaced.ok()) {
        (void)db.execute("ROLLBACK");
        return replaced;
    }
    auto committed = db.execute("COMMIT");
    // A failed COMMIT can leave the transaction open, which would block the next BEGIN.
    if (!committed.ok()) (void)db.execute("ROLLBACK");
    return committed;
}

}  // namespace halvo
