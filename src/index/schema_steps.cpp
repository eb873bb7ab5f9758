/*
 * Keeps the SQL of the index schema as constant text, one entry of k_steps for each version, and
 * hands an entry out by number. In a step the guarded columns go in before the batch, because
 * indexes in the batch can name them. Steps must be applied in ascending order, as later ones
 * alter or index tables that earlier ones create: step 8 adds columns to the attachments table of
 * step 3. Every CREATE in the batches says IF NOT EXISTS, so a step that stopped halfway can run
 * again.
 */
#include "index/schema_steps.h"

#include <array>
#include <cstdlib>

namespace halvo {

namespace {

// A page's row can satisfy page_id by naming itself, and deleting it then takes every block of the
// page along. A link outlives its target: target_block_id becomes NULL while target_title stays.
// blocks_fts stores no text of its own (content='blocks'), so triggers keep it in step, and its
// 'delete' command must get exactly the text that was indexed. Changing 'Alpha' to 'Beta' removes
// the terms of 'Alpha' under old.rowid, then adds those of 'Beta'.
constexpr std::string_view k_v1 = R"sql(
CREATE TABLE IF NOT EXISTS blocks (
    id TEXT PRIMARY KEY,
    page_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
    parent_id TEXT REFERENCES blocks(id) ON DELETE CASCADE,
    content TEXT NOT NULL DEFAULT '',
    content_hash TEXT NOT NULL DEFAULT '',
    block_type TEXT NOT NULL DEFAULT 'paragraph',
    depth INTEGER NOT NULL DEFAULT 0,
    position INTEGER NOT NULL DEFAULT 0,
    is_page INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_blocks_page_id ON blocks(page_id);
CREATE INDEX IF NOT EXISTS idx_blocks_parent_id ON blocks(parent_id);
CREATE INDEX IF NOT EXISTS idx_blocks_is_page ON blocks(is_page) WHERE is_page = 1;

CREATE TABLE IF NOT EXISTS links (
    source_block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
    target_block_id TEXT REFERENCES blocks(id) ON DELETE SET NULL,
    target_title TEXT NOT NULL,
    link_type TEXT NOT NULL DEFAULT 'wiki-link',
    position INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_links_source ON links(source_block_id);
CREATE INDEX IF NOT EXISTS idx_links_target ON links(target_block_id);
CREATE INDEX IF NOT EXISTS idx_links_target_title ON links(target_title);
CREATE INDEX IF NOT EXISTS idx_links_type ON links(link_type);

CREATE TABLE IF NOT EXISTS properties (
    block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    value_type TEXT NOT NULL DEFAULT 'string',
    PRIMARY KEY (block_id, key)
);
CREATE INDEX IF NOT EXISTS idx_properties_key ON properties(key);
CREATE INDEX IF NOT EXISTS idx_properties_key_value ON properties(key, value);

CREATE TABLE IF NOT EXISTS type_definitions (
    name TEXT PRIMARY KEY,
    schema TEXT NOT NULL DEFAULT '{}',
    icon TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS files (
    file_path TEXT PRIMARY KEY,
    page_id TEXT NOT NULL UNIQUE REFERENCES blocks(id) ON DELETE CASCADE,
    content_hash TEXT NOT NULL,
    synced_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE VIRTUAL TABLE IF NOT EXISTS blocks_fts USING fts5(
    content,
    content='blocks',
    content_rowid='rowid',
    tokenize='porter unicode61'
);
CREATE TRIGGER IF NOT EXISTS blocks_ai AFTER INSERT ON blocks BEGIN
    INSERT INTO blocks_fts(rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER IF NOT EXISTS blocks_ad AFTER DELETE ON blocks BEGIN
    INSERT INTO blocks_fts(blocks_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
END;
CREATE TRIGGER IF NOT EXISTS blocks_au AFTER UPDATE ON blocks BEGIN
    INSERT INTO blocks_fts(blocks_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
    INSERT INTO blocks_fts(rowid, content) VALUES (new.rowid, new.content);
END;

CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,
    applied_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// Inserting a row whose extracted_text is NULL leaves attachments_fts untouched, so its
// original_name cannot be found there either. file_path is unique but file_hash is not: the same
// hash at two paths gives two rows. page_id has no REFERENCES clause, so deleting a page leaves
// its attachments and their page_id alone.
constexpr std::string_view k_v3 = R"sql(
CREATE TABLE IF NOT EXISTS attachments (
    id TEXT PRIMARY KEY,
    file_path TEXT NOT NULL UNIQUE,
    original_name TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    file_hash TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    extracted_text TEXT,
    page_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_attachments_hash ON attachments(file_hash);
CREATE INDEX IF NOT EXISTS idx_attachments_page_id ON attachments(page_id);

CREATE VIRTUAL TABLE IF NOT EXISTS attachments_fts USING fts5(
    extracted_text,
    original_name,
    content='attachments',
    content_rowid='rowid',
    tokenize='porter unicode61'
);
CREATE TRIGGER IF NOT EXISTS attachments_ai AFTER INSERT ON attachments
WHEN new.extracted_text IS NOT NULL BEGIN
    INSERT INTO attachments_fts(rowid, extracted_text, original_name)
    VALUES (new.rowid, new.extracted_text, new.original_name);
END;
CREATE TRIGGER IF NOT EXISTS attachments_au AFTER UPDATE ON attachments
WHEN new.extracted_text IS NOT NULL BEGIN
    INSERT INTO attachments_fts(attachments_fts, rowid, extracted_text, original_name)
    VALUES ('delete', old.rowid, COALESCE(old.extracted_text,''), old.original_name);
    INSERT INTO attachments_fts(rowid, extracted_text, original_name)
    VALUES (new.rowid, new.extracted_text, new.original_name);
END;
CREATE TRIGGER IF NOT EXISTS attachments_ad AFTER DELETE ON attachments BEGIN
    INSERT INTO attachments_fts(attachments_fts, rowid, extracted_text, original_name)
    VALUES ('delete', old.rowid, COALESCE(old.extracted_text,''), old.original_name);
END;
)sql";

// The composite key allows one row for an attachment and note pair and serves lookups by
// attachment_id, its first column; finding the attachments of a note needs the index on note_path.
// The path is plain text, so no foreign key follows a renamed or removed note.
constexpr std::string_view k_v4 = R"sql(
CREATE TABLE IF NOT EXISTS attachment_note_links (
    attachment_id TEXT NOT NULL REFERENCES attachments(id) ON DELETE CASCADE,
    note_path TEXT NOT NULL,
    PRIMARY KEY (attachment_id, note_path)
);
CREATE INDEX IF NOT EXISTS idx_attachment_note_links_note_path ON attachment_note_links(note_path);
)sql";

// With foreign keys on, deleting a session deletes its runs, and a run cannot be stored without
// its session. A new run must name its status, which has no default, while completed_at and error
// start as NULL. ai_runs gets three more columns from steps 6 and 7.
constexpr std::string_view k_v5 = R"sql(
CREATE TABLE IF NOT EXISTS ai_sessions (
    halvo_session_id TEXT PRIMARY KEY,
    provider_kind TEXT NOT NULL,
    provider_session_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_ai_sessions_provider_kind ON ai_sessions(provider_kind);

CREATE TABLE IF NOT EXISTS ai_runs (
    run_id TEXT PRIMARY KEY,
    halvo_session_id TEXT NOT NULL REFERENCES ai_sessions(halvo_session_id) ON DELETE CASCADE,
    provider_kind TEXT NOT NULL,
    provider_session_id TEXT,
    status TEXT NOT NULL,
    error TEXT,
    started_at TEXT NOT NULL DEFAULT (datetime('now')),
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_ai_runs_session_id ON ai_runs(halvo_session_id);
CREATE INDEX IF NOT EXISTS idx_ai_runs_status ON ai_runs(status);
)sql";

// Guarded like the later steps: a step interrupted between its two additions would otherwise fail
// on "duplicate column name" at every later open, and the index would never open again.
constexpr GuardedColumn k_v6_columns[] = {
    {"ai_runs", "user_prompt", "ALTER TABLE ai_runs ADD COLUMN user_prompt TEXT"},
    {"ai_runs", "assistant_response", "ALTER TABLE ai_runs ADD COLUMN assistant_response TEXT"},
};

// SQLite's ALTER TABLE ADD COLUMN has no IF NOT EXISTS form, so even a single addition goes
// through the guard to stay repeatable. The column has no default, so runs stored before this step
// read NULL.
constexpr GuardedColumn k_v7_columns[] = {
    {"ai_runs", "source_refs_json", "ALTER TABLE ai_runs ADD COLUMN source_refs_json TEXT"},
};

// SQLite accepts an added NOT NULL column only with a non-NULL default, and attachments already
// stored read 'document' from it. The other two are nullable, so older rows show NULL for title
// and author.
constexpr GuardedColumn k_v8_columns[] = {
    {"attachments", "source_kind", "ALTER TABLE attachments ADD COLUMN source_kind TEXT NOT NULL DEFAULT 'document'"},
    {"attachments", "source_title", "ALTER TABLE attachments ADD COLUMN source_title TEXT"},
    {"attachments", "source_author", "ALTER TABLE attachments ADD COLUMN source_author TEXT"},
};

// The table is created with the ten columns that k_v9_columns lists, so the guards of step 9 then
// find nothing to add. The index on attachment_id and ordinal is not unique: it helps to read
// segments in order but lets two share a number. content and label are NOT NULL, so these triggers
// index every row and need no COALESCE, unlike those of attachments.
constexpr std::string_view k_v8 = R"sql(
CREATE TABLE IF NOT EXISTS attachment_segments (
    id TEXT PRIMARY KEY,
    attachment_id TEXT NOT NULL REFERENCES attachments(id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL,
    label TEXT NOT NULL,
    locator TEXT NOT NULL,
    content TEXT NOT NULL,
    segment_type TEXT NOT NULL DEFAULT 'document',
    origin_type TEXT NOT NULL DEFAULT 'attachment_segment',
    extraction_id TEXT,
    extraction_source TEXT,
    source_kind TEXT,
    content_hash TEXT,
    provenance_json TEXT,
    source_note_page_id TEXT,
    related_page_id TEXT,
    related_note_path TEXT
);
CREATE INDEX IF NOT EXISTS idx_attachment_segments_attachment_id ON attachment_segments(attachment_id);
CREATE INDEX IF NOT EXISTS idx_attachment_segments_ordinal ON attachment_segments(attachment_id, ordinal);

CREATE VIRTUAL TABLE IF NOT EXISTS attachment_segments_fts USING fts5(
    content,
    label,
    content='attachment_segments',
    content_rowid='rowid',
    tokenize='porter unicode61'
);
CREATE TRIGGER IF NOT EXISTS attachment_segments_ai AFTER INSERT ON attachment_segments BEGIN
    INSERT INTO attachment_segments_fts(rowid, content, label) VALUES (new.rowid, new.content, new.label);
END;
CREATE TRIGGER IF NOT EXISTS attachment_segments_au AFTER UPDATE ON attachment_segments BEGIN
    INSERT INTO attachment_segments_fts(attachment_segments_fts, rowid, content, label)
    VALUES ('delete', old.rowid, old.content, old.label);
    INSERT INTO attachment_segments_fts(rowid, content, label) VALUES (new.rowid, new.content, new.label);
END;
CREATE TRIGGER IF NOT EXISTS attachment_segments_ad AFTER DELETE ON attachment_segments BEGIN
    INSERT INTO attachment_segments_fts(attachment_segments_fts, rowid, content, label)
    VALUES ('delete', old.rowid, old.content, old.label);
END;
)sql";

// These bring an attachment_segments table that lacks them to the shape k_v8 creates, so types and
// defaults have to match the ones there. They must be in place before k_v9 runs: its indexes use
// extraction_id, segment_type, origin_type, extraction_source and source_kind, and CREATE INDEX
// fails on a missing column.
constexpr GuardedColumn k_v9_columns[] = {
    {"attachment_segments", "segment_type",
     "ALTER TABLE attachment_segments ADD COLUMN segment_type TEXT NOT NULL DEFAULT 'document'"},
    {"attachment_segments", "origin_type",
     "ALTER TABLE attachment_segments ADD COLUMN origin_type TEXT NOT NULL DEFAULT 'attachment_segment'"},
    {"attachment_segments", "extraction_id", "ALTER TABLE attachment_segments ADD COLUMN extraction_id TEXT"},
    {"attachment_segments", "extraction_source", "ALTER TABLE attachment_segments ADD COLUMN extraction_source TEXT"},
    {"attachment_segments", "source_kind", "ALTER TABLE attachment_segments ADD COLUMN source_kind TEXT"},
    {"attachment_segments", "content_hash", "ALTER TABLE attachment_segments ADD COLUMN content_hash TEXT"},
    {"attachment_segments", "provenance_json", "ALTER TABLE attachment_segments ADD COLUMN provenance_json TEXT"},
    {"attachment_segments", "source_note_page_id",
     "ALTER TABLE attachment_segments ADD COLUMN source_note_page_id TEXT"},
    {"attachment_segments", "related_page_id", "ALTER TABLE attachment_segments ADD COLUMN related_page_id TEXT"},
    {"attachment_segments", "related_note_path", "ALTER TABLE attachment_segments ADD COLUMN related_note_path TEXT"},
};

// Apart from attachment_id, every NOT NULL column has a default, so a row given just its id and
// attachment is a 'pending' extraction with attempt_count 0 and facts_json '[]'. The lineage index
// is not unique, so repeated extractions with the same provider, model and version can coexist.
// attachment_segments.extraction_id has no foreign key: deleting an extraction leaves its
// segments. No trigger refreshes updated_at, so a writer has to set it.
constexpr std::string_view k_v9 = R"sql(
CREATE TABLE IF NOT EXISTS attachment_extractions (
    id TEXT PRIMARY KEY,
    attachment_id TEXT NOT NULL REFERENCES attachments(id) ON DELETE CASCADE,
    provider_kind TEXT NOT NULL DEFAULT 'unknown',
    provider_name TEXT,
    model_name TEXT,
    extraction_version TEXT NOT NULL DEFAULT 'v1',
    target_kind TEXT NOT NULL DEFAULT 'unknown',
    extraction_source TEXT NOT NULL DEFAULT 'unknown',
    source_kind TEXT NOT NULL DEFAULT 'unknown',
    source_title TEXT,
    document_date TEXT,
    event_date_raw TEXT,
    event_date TEXT,
    event_date_precision TEXT NOT NULL DEFAULT 'unknown',
    event_date_confidence TEXT NOT NULL DEFAULT 'unknown',
    event_date_parse_status TEXT NOT NULL DEFAULT 'missing',
    related_daily_note_date TEXT,
    related_daily_note_path TEXT,
    related_daily_note_page_id TEXT,
    summary TEXT,
    visible_text TEXT,
    facts_json TEXT NOT NULL DEFAULT '[]',
    raw_json TEXT NOT NULL DEFAULT '{}',
    retrieval_text TEXT,
    retrieval_text_hash TEXT,
    visible_text_hash TEXT,
    summary_hash TEXT,
    facts_json_hash TEXT,
    provider_routing_json TEXT,
    source_mime TEXT,
    extraction_strategy TEXT NOT NULL DEFAULT 'unknown',
    extraction_status TEXT NOT NULL DEFAULT 'pending',
    extraction_duration_ms INTEGER,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    source_note_page_id TEXT,
    related_page_id TEXT,
    related_note_path TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    started_at TEXT,
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_attachment_extractions_attachment_id
    ON attachment_extractions(attachment_id);
CREATE INDEX IF NOT EXISTS idx_attachment_extractions_status
    ON attachment_extractions(attachment_id, extraction_status);
CREATE INDEX IF NOT EXISTS idx_attachment_extractions_lineage
    ON attachment_extractions(attachment_id, provider_kind, provider_name, model_name, extraction_version,
                              extraction_strategy, provider_routing_json);
CREATE INDEX IF NOT EXISTS idx_attachment_extractions_source
    ON attachment_extractions(target_kind, extraction_source);
CREATE INDEX IF NOT EXISTS idx_attachment_extractions_event_date
    ON attachment_extractions(event_date, event_date_precision, event_date_confidence);
CREATE INDEX IF NOT EXISTS idx_attachment_extractions_related_daily_note
    ON attachment_extractions(related_daily_note_date, related_daily_note_page_id);
CREATE INDEX IF NOT EXISTS idx_attachment_segments_extraction_id ON attachment_segments(extraction_id);
CREATE INDEX IF NOT EXISTS idx_attachment_segments_type ON attachment_segments(segment_type);
CREATE INDEX IF NOT EXISTS idx_attachment_segments_origin
    ON attachment_segments(origin_type, extraction_source, source_kind);
)sql";

// The table k_v9 creates already has these eight columns, and the guards then skip them all. In a
// table that lacks them, existing rows read 'unknown' for precision and confidence and 'missing'
// for the parse status, the same defaults as in k_v9.
constexpr GuardedColumn k_v10_columns[] = {
    {"attachment_extractions", "event_date_raw", "ALTER TABLE attachment_extractions ADD COLUMN event_date_raw TEXT"},
    {"attachment_extractions", "event_date", "ALTER TABLE attachment_extractions ADD COLUMN event_date TEXT"},
    {"attachment_extractions", "event_date_precision",
     "ALTER TABLE attachment_extractions ADD COLUMN event_date_precision TEXT NOT NULL DEFAULT 'unknown'"},
    {"attachment_extractions", "event_date_confidence",
     "ALTER TABLE attachment_extractions ADD COLUMN event_date_confidence TEXT NOT NULL DEFAULT 'unknown'"},
    {"attachment_extractions", "event_date_parse_status",
     "ALTER TABLE attachment_extractions ADD COLUMN event_date_parse_status TEXT NOT NULL DEFAULT 'missing'"},
    {"attachment_extractions", "related_daily_note_date",
     "ALTER TABLE attachment_extractions ADD COLUMN related_daily_note_date TEXT"},
    {"attachment_extractions", "related_daily_note_path",
     "ALTER TABLE attachment_extractions ADD COLUMN related_daily_note_path TEXT"},
    {"attachment_extractions", "related_daily_note_page_id",
     "ALTER TABLE attachment_extractions ADD COLUMN related_daily_note_page_id TEXT"},
};

// Both indexes bear the names they have in k_v9, so where that batch made them this one changes
// nothing. IF NOT EXISTS looks at the name alone, so a changed column list needs a new name or a
// DROP first.
constexpr std::string_view k_v10 = R"sql(
CREATE INDEX IF NOT EXISTS idx_attachment_extractions_event_date
    ON attachment_extractions(event_date, event_date_precision, event_date_confidence);
CREATE INDEX IF NOT EXISTS idx_attachment_extractions_related_daily_note
    ON attachment_extractions(related_daily_note_date, related_daily_note_page_id);
)sql";

// The keys titles are matched by (title_keys.h), kept beside the text they come from. The program
// writes them with every page row and link; a row another program writes has none, and a change of
// a title by another program clears them (the program fills them again when it opens the index).
// Only SQLite's own functions here: a schema that calls a function of ours could not be checked,
// vacuumed, restored or written by any other program.
constexpr GuardedColumn k_v11_columns[] = {
    {"blocks", "title_key", "ALTER TABLE blocks ADD COLUMN title_key TEXT"},
    {"blocks", "title_folded", "ALTER TABLE blocks ADD COLUMN title_folded TEXT"},
    {"links", "target_key", "ALTER TABLE links ADD COLUMN target_key TEXT"},
};

// A trigger acts when the text changed, a key was present and the same update left the keys as
// they were. With content 'Alpha' and key 'alpha', setting content to 'Beta' alone clears the key,
// while also setting the key to 'beta' keeps it. IS and IS NOT are needed because a plain
// comparison with NULL yields NULL, and the trigger would not fire. The inner UPDATE does not name
// the watched column, so a trigger does not set itself off again.
constexpr std::string_view k_v11 = R"sql(
CREATE TRIGGER IF NOT EXISTS blocks_title_keys_stale AFTER UPDATE OF content ON blocks
WHEN new.content IS NOT old.content AND (old.title_key IS NOT NULL OR old.title_folded IS NOT NULL)
AND new.title_key IS old.title_key AND new.title_folded IS old.title_folded BEGIN
    UPDATE blocks SET title_key = NULL, title_folded = NULL WHERE rowid = new.rowid;
END;
CREATE TRIGGER IF NOT EXISTS links_target_key_stale AFTER UPDATE OF target_title ON links
WHEN new.target_title IS NOT old.target_title AND old.target_key IS NOT NULL AND new.target_key IS old.target_key BEGIN
    UPDATE links SET target_key = NULL WHERE rowid = new.rowid;
END;
)sql";

// An entry's position has to be its version minus one, because schema_step does not look at the
// version field. Raising k_latest_schema_version to 12 without a twelfth entry still compiles and
// leaves an empty step with version 0 at the end. Steps 6 and 7 only add columns, so their batch
// is empty.
const std::array<SchemaStep, k_latest_schema_version> k_steps = {{
    {1, "applying schema v1", {}, k_v1},
    {2, "applying schema v2 (blocks_vec)", {}, {}},
    {3, "applying schema v3 (attachments)", {}, k_v3},
    {4, "applying schema v4 (attachment_note_links)", {}, k_v4},
    {5, "applying schema v5 (ai_sessions, ai_runs)", {}, k_v5},
    {6, "applying schema v6 (ai_runs transcript columns)", k_v6_columns, {}},
    {7, "applying schema v7 (ai_runs source refs)", k_v7_columns, {}},
    {8, "applying schema v8 (attachment source metadata and segments)", k_v8_columns, k_v8},
    {9, "applying schema v9 (attachment extractions)", k_v9_columns, k_v9},
    {10, "applying schema v10 (temporal extraction metadata)", k_v10_columns, k_v10},
    {11, "applying schema v11 (title key columns)", k_v11_columns, k_v11},
}};

}  // namespace

const SchemaStep& schema_step(uint32_t version) {
    // Stops the program rather than read outside the array; the subtraction is unsigned, so
    // version 0 would wrap to index 4294967295.
    if (version < 1 || version > k_latest_schema_version) std::abort();
    // Version 1 is element 0 and version 11 is element 10.
    return k_steps[version - 1];
}

}  // namespace halvo
