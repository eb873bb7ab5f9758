// Retrieval of source excerpts: under a run's retrieval policy, the user's question is reduced to
// its high-signal terms, the attachment-segment index is searched (the whole-attachment index is
// the fallback), candidates that really contain a term are fitted into a character budget, and one
// Markdown block "## Retrieved Source Excerpts" comes back with a source reference per source.
// Every decision is written to the diagnostic log (targets "retrieval" and "orchestration").
//
// Runs on the caller's thread; the caller holds the database lock for the whole call. Keeps no
// state between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachment_rows.h"
#include "core/result.h"
#include "index/sqlite_statement.h"
#include "runs/retrieval_policy.h"
#include "runs/source_ref.h"

struct sqlite3;

namespace halvo {

// The 30 columns of one segment-search row, by position; the comment names the column.
struct SegmentSearchRow {
    std::string segment_id;                                // s.id
    std::string attachment_id;                             // s.attachment_id
    std::string file_path;                                 // a.file_path
    std::string original_name;                             // a.original_name
    std::string mime_type;                                 // a.mime_type
    std::string source_kind;                               // COALESCE(s.source_kind, a.source_kind)
    std::optional<std::string> source_title;               // a.source_title
    std::optional<std::string> source_author;              // a.source_author
    std::optional<std::string> target_kind;                // e.target_kind
    std::optional<std::string> event_date_raw;             // e.event_date_raw
    std::optional<std::string> event_date;                 // e.event_date
    std::string event_date_precision;                      // 'unknown' when NULL
    std::string event_date_confidence;                     // 'unknown' when NULL
    std::string event_date_parse_status;                   // 'missing' when NULL
    std::optional<std::string> related_daily_note_date;
    std::optional<std::string> related_daily_note_path;
    std::optional<std::string> related_daily_note_page_id;
    std::optional<std::string> extraction_source;          // s.extraction_source
    std::string origin_type;
    std::string segment_type;
    std::optional<std::string> extraction_id;
    std::optional<std::string> content_hash;
    std::optional<std::string> provenance_json;
    std::optional<std::string> source_note_page_id;
    std::optional<std::string> related_page_id;
    std::optional<std::string> related_note_path;
    std::string label;
    std::string locator;
    std::string content;
    std::string snippet;
};

// A search result in the one form the excerpt builder takes, from a segment row or a fallback hit.
struct ExcerptCandidate {
    std::string retrieval_kind;  // "attachment_segment" or "legacy_attachment_text"
    std::string origin_type;
    std::string attachment_id;
    std::string file_path;
    std::string title;
    std::string source_kind;
    std::string event_date_precision;
    std::string event_date_confidence;
    std::string event_date_parse_status;
    std::string label;  // the section label
    std::string locator;
    std::string content;
    std::string match_reason;
    std::optional<std::string> target_kind;
    std::optional<std::string> event_date_raw;
    std::optional<std::string> event_date;
    std::optional<std::string> related_daily_note_date;
    std::optional<std::string> related_daily_note_path;
    std::optional<std::string> related_daily_note_page_id;
    std::optional<std::string> extraction_source;
    std::optional<std::string> segment_id;
    std::optional<std::string> segment_type;
    std::optional<std::string> extraction_id;
    std::optional<std::string> source_note_page_id;
    std::optional<std::string> related_page_id;
    std::optional<std::string> related_note_path;

    bool operator==(const ExcerptCandidate&) const = default;
};

// The block placed into the run's prompt and its references (at least one).
struct RetrievedContext {
    std::string text;
    std::vector<SourceRef> source_refs;
};

// None when the policy suppresses attachment context, the query is blank or has too few
// high-signal terms, nothing is found, or no candidate contains a term. Error: the database
// error's text (segment search or fallback search).
Result<std::optional<RetrievedContext>> apply_retrieval_policy(sqlite3& db, std::string_view query,
                                                               const RetrievalPolicy& policy);

// The excerpt block over the candidates in order: a candidate whose content holds none of the
// content terms, or that comes once the budget is spent, is left out; the others get an excerpt
// and a reference, one reference per (title, file path, locator, segment id). Logs each
// decision. No reference means nothing was included (the text is then the header alone).
RetrievedContext excerpt_context(const std::vector<ExcerptCandidate>& candidates,
                                 const std::vector<std::string>& content_terms, const RetrievalPolicy& policy);

// How the segment search ranks: by scoring only the rows that can still rank, or by one statement
// that scores every match with bm25() before its LIMIT. Both give the same rows in the same order;
// the second is the reference the first is checked and measured against.
enum class SegmentRanking { Pruned, EveryMatch };

// The segment search of the excerpt builder: the `limit` best segments whose full text matches a
// term of `search_text` (build_fts_query), best first by bm25 (equal scores by rowid), each with
// its attachment row (a segment without one is left out). The pruned ranking reads in one read
// transaction, opened when none is open, and leaves each row's `snippet` (never used) empty; a
// limit of 0 or less goes to SQLite's LIMIT as it is (so every match when negative). Error: the
// database's.
Result<std::vector<ExcerptCandidate>> search_attachment_segments(sqlite3& db, const std::string& search_text,
                                                                 int64_t limit,
                                                                 SegmentRanking ranking = SegmentRanking::Pruned);

// Reads the current row of the segment search. Error: a column read error.
Result<SegmentSearchRow> read_segment_search_row(const Statement& statement);

// The candidate of a segment row: section label from label and locator, match reason
// "matched {segment type} segment[ from {extraction source}]", title from the source title or
// the original name.
ExcerptCandidate candidate_from_segment_row(SegmentSearchRow row);

// Fallback hits as candidates of retrieval kind "legacy_attachment_text".
std::vector<ExcerptCandidate> legacy_candidates_from_hits(std::vector<AttachmentSearchHit> hits);

// The text with every "<b>" and "</b>" removed.
std::string strip_highlight_markers(std::string_view text);

}  // namespace halvo
