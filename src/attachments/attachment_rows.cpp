/*
 * Keeps the SQLite index of attachments: turns store records into rows, writes rows, segments and
 * note links, and answers listings and full-text searches. A record goes through
 * attachment_row_from_record to upsert_attachment_row, its segments through
 * segment_row_from_segment to insert_attachment_segment; portable_record_from_row leads from a row
 * back to a record. Queries for whole rows share one column list, which read_row decodes by
 * position. The writers open no transaction of their own, so a caller that needs all or nothing
 * wraps them in in_attachment_transaction.
 */
#include "attachments/attachment_rows.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "attachments/attachment_fts_functions.h"
#include "attachment_store/store_text.h"
#include "core/sha256.h"
#include "core/time_format.h"
#include "core/utf8.h"
#include "index/search_fts.h"
#include "index/sqlite_connection.h"

namespace halvo {

namespace {

// read_row picks values by position, so a change to this order needs the same change there. The
// name extracted_text must occur once, as list_attachment_rows_after replaces its first
// occurrence.
constexpr std::string_view k_row_columns =
    "id,file_path,original_name,mime_type,file_hash,file_size,extracted_text,source_kind,source_title,"
    "source_author,page_id,created_at";

Result<AttachmentRow> read_row(const Statement& s) {
    AttachmentRow row;
    row.id = TRY(s.text(0));
    row.file_path = TRY(s.text(1));
    row.original_name = TRY(s.text(2));
    row.mime_type = TRY(s.text(3));
    row.file_hash = TRY(s.text(4));
    row.file_size = TRY(s.integer(5));
    row.extracted_text = TRY(s.optional_text(6));
    row.source_kind = TRY(s.text(7));
    row.source_title = TRY(s.optional_text(8));
    row.source_author = TRY(s.optional_text(9));
    row.page_id = TRY(s.optional_text(10));
    row.created_at = TRY(s.text(11));
    return row;
}

// `where` is spliced into the SQL text and so must be a fixed column name, as both callers pass;
// `value` is bound. Only one step is taken, and with no ORDER BY SQLite decides which of several
// rows with the same hash comes back.
Result<std::optional<AttachmentRow>> first_row(sqlite3& db, std::string_view where, std::string_view value) {
    Statement s = TRY(prepare_statement(db, fmt::format("SELECT {} FROM attachments WHERE {}=?1", k_row_columns, where)));
    TRY(s.bind(1, std::string(value)));
    if (!TRY(s.step())) return std::optional<AttachmentRow>{};
    return std::optional<AttachmentRow>(TRY(read_row(s)));
}

}  // namespace

// The notes' query builder keeps one-letter words when nothing longer is typed; attachment search
// drops them always, so a query of single letters finds nothing rather than every file named "a".
std::optional<std::string> attachment_match_expression(std::string_view query) {
    std::string expression;
    for (const auto& token : fts_query_tokens(query)) {
        size_t characters = 0;
        // Counts code points, not bytes: "é" can take two bytes, yet it is one character and is
        // dropped.
        for_each_scalar(token, [&](char32_t, std::string_view) { ++characters; });
        if (characters < 2) continue;
        if (!expression.empty()) expression += " OR ";
        // Inside quotes FTS5 takes AND, OR and NOT as plain words rather than operators. The
        // tokens a, cat and dog give "cat" OR "dog".
        expression += "\"" + token + "\"";
    }
    if (expression.empty()) return std::nullopt;
    return expression;
}

Result<std::optional<AttachmentRow>> get_attachment_row(sqlite3& db, std::string_view id) {
    return first_row(db, "id", id);
}

Result<std::optional<AttachmentRow>> find_attachment_by_hash(sqlite3& db, std::string_view file_hash) {
    return first_row(db, "file_hash", file_hash);
}

Result<std::vector<AttachmentRow>> list_attachment_rows(sqlite3& db) {
    Statement s = TRY(prepare_statement(db, fmt::format("SELECT {} FROM attachments ORDER BY created_at ASC, id ASC",
                                                        k_row_columns)));
    std::vector<AttachmentRow> rows;
    while (TRY(s.step())) rows.push_back(TRY(read_row(s)));
    return rows;
}

Result<std::vector<AttachmentRow>> list_attachment_rows_after(sqlite3& db, const std::optional<std::string>& after_id,
                                                              size_t limit, bool with_text) {
    std::string columns(k_row_columns);
    // NULL takes the column's place instead of the column being dropped, so the later columns keep
    // their positions for read_row. The text then looks like that of a row without any, so such a
    // row must not go back through upsert_attachment_row, which would clear the stored text.
    if (!with_text) columns.replace(columns.find("extracted_text"), std::string_view("extracted_text").size(), "NULL");
    // Two forms, so the bound one is a range on the key.
    Statement s = TRY(prepare_statement(db, fmt::format("SELECT {} FROM attachments WHERE {} ORDER BY id LIMIT ?2",
                                                        columns, after_id ? "id > ?1" : "?1 IS NULL")));
    // Both forms use ?1, so one bind serves them: with no after_id it is NULL and "?1 IS NULL"
    // holds for every row. To go on, a caller passes the last id of a slice as the next after_id;
    // a slice shorter than the limit is the last.
    TRY(s.bind_all({text_or_null(after_id), static_cast<int64_t>(limit)}));
    std::vector<AttachmentRow> rows;
    while (TRY(s.step())) rows.push_back(TRY(read_row(s)));
    return rows;
}

AttachmentRow attachment_row_from_record(const PortableAttachmentRecord& record, const std::optional<std::string>& text) {
    AttachmentRow row;
    row.id = record.id;
    row.file_path = record.relativePath;
    // One separator form matters because upsert_attachment_row finds other rows of the same file
    // by comparing paths as text: "a\b.pdf" and "a/b.pdf" would pass for two files.
    std::replace(row.file_path.begin(), row.file_path.end(), '\\', '/');
    row.original_name = record.originalName;
    row.mime_type = record.mimeType;
    row.file_hash = record.fileHash;
    row.file_size = static_cast<int64_t>(record.fileSize);
    row.extracted_text = trimmed_nonempty_text(text);
    row.source_kind = record.sourceKind;
    if (record.sourceMetadata) {
        row.source_title = record.sourceMetadata->title;
        row.source_author = record.sourceMetadata->author;
    }
    row.page_id = record.pageId;
    row.created_at = record.createdAt;
    return row;
}

PortableAttachmentRecord portable_record_from_row(const AttachmentRow& row) {
    PortableAttachmentRecord r;
    r.id = row.id;
    r.fileHash = row.file_hash;
    r.relativePath = row.file_path;
    std::replace(r.relativePath.begin(), r.relativePath.end(), '\\', '/');
    r.originalName = row.original_name;
    r.mimeType = row.mime_type;
    // A negative size is raised to 0 first; cast directly, -1 would become 18446744073709551615.
    r.fileSize = static_cast<uint64_t>(std::max<int64_t>(row.file_size, 0));
    // Trimming serves the test only; a created_at that is not blank is kept as it stands.
    r.createdAt = trim_unicode_white_space(row.created_at).empty() ? format_rfc3339(std::chrono::system_clock::now())
                                                                   : row.created_at;
    r.textSource = text_source_for_mime(row.mime_type, row.extracted_text.has_value());
    r.sourceKind = trim_unicode_white_space(row.source_kind).empty() ? "document" : row.source_kind;
    if (row.source_title || row.source_author)
        r.sourceMetadata = AttachmentSourceMetadata{row.source_title, row.source_author, std::nullopt};
    r.pageId = row.page_id;
    return r;
}

Result<void> upsert_attachment_row(sqlite3& db, const AttachmentRow& row) {
    // In place rather than INSERT OR REPLACE: a replace deletes the row, and with it (by cascade)
    // the segments, extractions and links that its callers do not all write back.
    TRY(run_statement(db, "DELETE FROM attachments WHERE file_path=?1 AND id<>?2", {row.file_path, row.id}));
    // ON CONFLICT(id) handles a clash on id alone, which is why a row with the same path under
    // another id had to go first. created_at is not among the inserted columns, so
    // excluded.created_at holds the column's default, and the update stores that over the old
    // value.
    return run_statement(
        db,
        "INSERT INTO attachments (id, file_path, original_name, mime_type, file_hash, file_size, extracted_text, "
        "source_kind, source_title, source_author, page_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) "
        "ON CONFLICT(id) DO UPDATE SET file_path=excluded.file_path, original_name=excluded.original_name, "
        "mime_type=excluded.mime_type, file_hash=excluded.file_hash, file_size=excluded.file_size, "
        "extracted_text=excluded.extracted_text, source_kind=excluded.source_kind, "
        "source_title=excluded.source_title, source_author=excluded.source_author, page_id=excluded.page_id, "
        "created_at=excluded.created_at",
        {row.id, row.file_path, row.original_name, row.mime_type, row.file_hash, row.file_size,
         text_or_null(row.extracted_text), row.source_kind, text_or_null(row.source_title),
         text_or_null(row.source_author), text_or_null(row.page_id)});
}

// Succeeds when there are none. Needed before writing a smaller set of segments, since
// insert_attachment_segment overwrites only the ids it is given and older ones would stay.
Result<void> delete_attachment_segments(sqlite3& db, std::string_view attachment_id) {
    return run_statement(db, "DELETE FROM attachment_segments WHERE attachment_id=?1", {std::string(attachment_id)});
}

AttachmentSegmentRow segment_row_from_segment(std::string_view attachment_id, std::string_view source_kind,
                                              AttachmentSegment segment) {
    AttachmentSegmentRow row;
    // The id follows from the attachment and the ordinal, so writing the same segment again
    // updates its row: ordinal 3 of "a1" is "a1:3". Ordinals must be unique within an attachment,
    // or the later segment replaces the earlier.
    row.id = fmt::format("{}:{}", attachment_id, segment.ordinal);
    row.attachment_id = attachment_id;
    row.ordinal = static_cast<int64_t>(segment.ordinal);
    row.label = std::move(segment.label);
    row.locator = std::move(segment.locator);
    // Hashed before the next line moves the content away; afterwards the string's value is
    // unspecified.
    row.content_hash = sha256_hex(segment.content);
    row.content = std::move(segment.content);
    row.source_kind = std::string(source_kind);
    return row;
}

Result<void> insert_attachment_segment(sqlite3& db, const AttachmentSegmentRow& row) {
    return run_statement(
        db,
        "INSERT INTO attachment_segments (id, attachment_id, ordinal, label, locator, content, segment_type, "
        "origin_type, extraction_id, extraction_source, source_kind, content_hash, provenance_json, "
        "source_note_page_id, related_page_id, related_note_path) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
        "ON CONFLICT(id) DO UPDATE SET attachment_id=excluded.attachment_id, ordinal=excluded.ordinal, "
        "label=excluded.label, locator=excluded.locator, content=excluded.content, "
        "segment_type=excluded.segment_type, origin_type=excluded.origin_type, "
        "extraction_id=excluded.extraction_id, extraction_source=excluded.extraction_source, "
        "source_kind=excluded.source_kind, content_hash=excluded.content_hash, "
        "provenance_json=excluded.provenance_json, source_note_page_id=excluded.source_note_page_id, "
        "related_page_id=excluded.related_page_id, related_note_path=excluded.related_note_path",
        {row.id, row.attachment_id, row.ordinal, row.label, row.locator, row.content, row.segment_type,
         row.origin_type, text_or_null(row.extraction_id), text_or_null(row.extraction_source),
         text_or_null(row.source_kind), text_or_null(row.content_hash), text_or_null(row.provenance_json),
         text_or_null(row.source_note_page_id), text_or_null(row.related_page_id),
         text_or_null(row.related_note_path)});
}

Result<void> replace_attachment_note_links(sqlite3& db, std::string_view attachment_id,
                                           const std::vector<std::string>& note_paths) {
    // An empty path list leaves the attachment with no links. Outside a transaction, a failing
    // insert does not bring the old links back.
    TRY(run_statement(db, "DELETE FROM attachment_note_links WHERE attachment_id=?1", {std::string(attachment_id)}));
    for (const auto& path : note_paths) {
        TRY(run_statement(db, "INSERT OR IGNORE INTO attachment_note_links (attachment_id, note_path) VALUES (?1, ?2)",
                          {std::string(attachment_id), path}));
    }
    return {};
}

Result<void> add_attachment_note_links(sqlite3& db, std::string_view attachment_id,
                                       const std::vector<std::string>& note_paths) {
    for (const auto& path : note_paths) {
        TRY(run_statement(db, "INSERT OR IGNORE INTO attachment_note_links (attachment_id, note_path) VALUES (?1, ?2)",
                          {std::string(attachment_id), path}));
    }
    return {};
}

// Unlike upsert_attachment_row, this leaves created_at alone.
Result<void> set_attachment_page_id(sqlite3& db, std::string_view attachment_id, std::string_view page_id) {
    return run_statement(db, "UPDATE attachments SET page_id=?2 WHERE id=?1", {std::string(attachment_id), std::string(page_id)});
}

// Only an error that the body returns undoes its rows; a failure it swallows is followed by the
// commit. SQLite refuses a BEGIN within a transaction, so calls cannot be nested.
Result<void> in_attachment_transaction(sqlite3& db, const std::function<Result<void>()>& body) {
    return run_in_transaction(db, body);
}

Result<std::vector<AttachmentSearchHit>> search_attachments_fts(sqlite3& db, std::string_view query, int64_t limit) {
    auto expression = attachment_match_expression(query);
    if (!expression) return std::vector<AttachmentSearchHit>{};
    // The own functions answer as bm25() and snippet() do, several times faster on long texts.
    const bool own_functions = TRY(ensure_attachment_fts_functions(db));
    // Both texts take the same two parameters and return the same five columns in the same order,
    // so the code below serves either. The "rank MATCH" term sets the ranking function for this
    // query alone. bm25 scores are lower for better matches, so ascending order puts the best
    // first. SQLite takes a negative limit as no limit.
    Statement s = TRY(prepare_statement(
        db, own_functions
                ? "SELECT a.id, a.file_path, a.original_name, a.mime_type, "
                  "halvo_snippet(attachments_fts, 0, '<b>', '</b>', '\xE2\x80\xA6', 20) AS snippet "
                  "FROM attachments_fts fts JOIN attachments a ON fts.rowid=a.rowid "
                  "WHERE attachments_fts MATCH ?1 AND rank MATCH 'halvo_bm25(''attachments_fts'')' "
                  "ORDER BY rank LIMIT ?2"
                : "SELECT a.id, a.file_path, a.original_name, a.mime_type, "
                  "snippet(attachments_fts, 0, '<b>', '</b>', '\xE2\x80\xA6', 20) AS snippet "
                  "FROM attachments_fts fts JOIN attachments a ON fts.rowid=a.rowid "
                  "WHERE attachments_fts MATCH ?1 ORDER BY rank LIMIT ?2"));
    TRY(s.bind_all({*expression, limit}));
    std::vector<AttachmentSearchHit> hits;
    // A failing step or column read returns at once, and the hits gathered so far are dropped.
    while (TRY(s.step())) {
        hits.push_back({TRY(s.text(0)), TRY(s.text(1)), TRY(s.text(2)), TRY(s.text(3)), TRY(s.text(4))});
    }
    return hits;
}

}  // namespace halvo
