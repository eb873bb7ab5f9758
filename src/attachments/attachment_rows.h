// The index rows of attachments: `attachments`, `attachment_segments` and `attachment_note_links`,
// and the full-text search over attachments. The portable store is the source of truth; these
// rows are its index and are rebuilt from it.
//
// Every function takes the shared connection; the caller holds the database lock for the call
// (see AppState). Only in_attachment_transaction opens a transaction; other statements commit one
// by one. Errors are SQLite's, passed up unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachment_store/portable_records.h"
#include "core/result.h"

struct sqlite3;

namespace halvo {

// One `attachments` row, in the column order of the queries.
struct AttachmentRow {
    std::string id;
    std::string file_path;
    std::string original_name;
    std::string mime_type;
    std::string file_hash;
    int64_t file_size = 0;
    std::optional<std::string> extracted_text;
    std::string source_kind = "document";
    std::optional<std::string> source_title;
    std::optional<std::string> source_author;
    std::optional<std::string> page_id;
    std::string created_at;
    bool operator==(const AttachmentRow&) const = default;
};

// The 16 values of one `attachment_segments` row, in the order of the insert.
struct AttachmentSegmentRow {
    std::string id;
    std::string attachment_id;
    int64_t ordinal = 0;
    std::string label;
    std::string locator;
    std::string content;
    std::string segment_type = "document";
    std::string origin_type = "attachment_segment";
    std::optional<std::string> extraction_id;
    std::optional<std::string> extraction_source;
    std::optional<std::string> source_kind;
    std::optional<std::string> content_hash;
    std::optional<std::string> provenance_json;
    std::optional<std::string> source_note_page_id;
    std::optional<std::string> related_page_id;
    std::optional<std::string> related_note_path;
    bool operator==(const AttachmentSegmentRow&) const = default;
};

struct AttachmentSearchHit {
    std::string id;
    std::string file_path;
    std::string original_name;
    std::string mime_type;
    std::string snippet;  // extracted text around the matches, marked "<b>…</b>", cut with '…'
    bool operator==(const AttachmentSearchHit&) const = default;
};

// The row of that id / the first row of that file hash; nothing when none matches.
Result<std::optional<AttachmentRow>> get_attachment_row(sqlite3& db, std::string_view id);
Result<std::optional<AttachmentRow>> find_attachment_by_hash(sqlite3& db, std::string_view file_hash);

// Every row, oldest first (created_at, then id).
Result<std::vector<AttachmentRow>> list_attachment_rows(sqlite3& db);

// At most `limit` rows in id order whose id is above `after_id` (all ids when unset), for reading
// the table in slices; without `with_text`, `extracted_text` is not read and left unset.
Result<std::vector<AttachmentRow>> list_attachment_rows_after(sqlite3& db, const std::optional<std::string>& after_id,
                                                              size_t limit, bool with_text = true);

// The row of a store record: `relativePath` with "/" separators, the text trimmed (NULL when
// blank), title and author from the record's metadata.
AttachmentRow attachment_row_from_record(const PortableAttachmentRecord& record, const std::optional<std::string>& text);

// The store record of a legacy row (writes nothing): schema 4, no store paths, no links or
// derivatives; `createdAt` from `created_at` unless blank (then now, UTC); `textSource` from the
// MIME type when `extracted_text` is not NULL (an empty text counts); a blank `source_kind` is
// "document"; metadata only when title or author is set.
PortableAttachmentRecord portable_record_from_row(const AttachmentRow& row);

// Writes the row's first eleven fields. An existing row of the same id is updated in place, so its
// segments, extractions and note links stay; `created_at` is reset to the database's current
// time. A row of another id holding the same `file_path` is deleted first (with its dependants).
Result<void> upsert_attachment_row(sqlite3& db, const AttachmentRow& row);

Result<void> delete_attachment_segments(sqlite3& db, std::string_view attachment_id);

// "{attachment_id}:{ordinal}", "document", "attachment_segment", the record's source kind and the
// content's SHA-256; the other optional columns NULL.
AttachmentSegmentRow segment_row_from_segment(std::string_view attachment_id, std::string_view source_kind,
                                              AttachmentSegment segment);

// Inserts the row, or updates the row of the same id in place.
Result<void> insert_attachment_segment(sqlite3& db, const AttachmentSegmentRow& row);

// Deletes the attachment's links, then inserts each path (a repeated path is stored once). The
// first error stops and is returned; rows written before it stay.
Result<void> replace_attachment_note_links(sqlite3& db, std::string_view attachment_id,
                                           const std::vector<std::string>& note_paths);

// Inserts each path not linked yet; existing links stay. The first error stops and is returned.
Result<void> add_attachment_note_links(sqlite3& db, std::string_view attachment_id,
                                       const std::vector<std::string>& note_paths);

// Sets only `page_id` of the row (no row: nothing changes), so a row changed since it was read
// keeps its other values and its dependants.
Result<void> set_attachment_page_id(sqlite3& db, std::string_view attachment_id, std::string_view page_id);

// Runs `body` inside "BEGIN DEFERRED" ... "COMMIT": all of its rows or none. A failure of the body
// or of the commit rolls back and is returned.
Result<void> in_attachment_transaction(sqlite3& db, const std::function<Result<void>()>& body);

// The FTS5 expression a search query matches with: its words of two characters or more, quoted,
// joined by OR; nothing when no word is left.
std::optional<std::string> attachment_match_expression(std::string_view query);

// At most `limit` attachments matching the query, best first by FTS5 rank; only attachments with
// extracted text are found. A query without a usable word answers an empty list without touching
// the database. Errors: the database's (no partial list).
Result<std::vector<AttachmentSearchHit>> search_attachments_fts(sqlite3& db, std::string_view query, int64_t limit);

}  // namespace halvo
