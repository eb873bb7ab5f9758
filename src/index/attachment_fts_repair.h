// The attachments' full-text triggers in their guarded form, put in place at every open.
//
// The triggers the ladder created fed FTS5 a 'delete' for rows that never had an entry (a NULL
// `extracted_text`), which corrupts the external-content index ("database disk image is
// malformed"), and left an entry behind when the text became NULL. Writes by INSERT OR REPLACE
// also removed rows without their delete triggers, leaving stale entries in both full-text tables.
// The guarded triggers add and remove exactly the entries that exist; both tables are rebuilt from
// their content once, when the old triggers are replaced. The schema version stays as it is.
#pragma once

#include "core/result.h"
#include "index/database.h"

namespace halvo {

// Replaces `attachments_ai`, `attachments_au` and `attachments_ad` with the guarded form and
// rebuilds `attachments_fts` and `attachment_segments_fts`, in one transaction, unless the guarded
// triggers are already there (then nothing is written). A file without the attachments table is
// left alone. Errors: SQLite's message; the transaction is rolled back.
Result<void> repair_attachment_fts_triggers(Database& db);

}  // namespace halvo
