// Structured extractions of attachments: the `attachment_extractions` row, the inputs the pages
// send, the status the pages receive, and the extractions file beside the portable record
// ("_halvo/attachments/{hash}.extractions.json", one object holding the attachment's latest
// extraction).
//
// Database functions take the shared connection; the caller holds the database lock. Their errors
// are SQLite's text. Plain values otherwise; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "attachment_store/portable_records.h"
#include "core/json_reader.h"
#include "core/result.h"

struct sqlite3;

namespace halvo {

// One row of `attachment_extractions`, the 42 columns in table order.
struct AttachmentExtractionRow {
    std::string id;
    std::string attachment_id;
    std::string provider_kind = "unknown";
    std::optional<std::string> provider_name;
    std::optional<std::string> model_name;
    std::string extraction_version = "v1";
    std::string target_kind = "unknown";
    std::string extraction_source = "manual";
    std::string source_kind = "unknown";
    std::optional<std::string> source_title;
    std::optional<std::string> document_date;
    std::optional<std::string> event_date_raw;
    std::optional<std::string> event_date;
    std::string event_date_precision = "unknown";
    std::string event_date_confidence = "unknown";
    std::string event_date_parse_status = "missing";
    std::optional<std::string> related_daily_note_date;
    std::optional<std::string> related_daily_note_path;
    std::optional<std::string> related_daily_note_page_id;
    std::optional<std::string> summary;
    std::optional<std::string> visible_text;
    std::string facts_json = "[]";
    std::string raw_json = "{}";
    std::optional<std::string> retrieval_text;
    std::optional<std::string> retrieval_text_hash;
    std::optional<std::string> visible_text_hash;
    std::optional<std::string> summary_hash;
    std::optional<std::string> facts_json_hash;
    std::optional<std::string> provider_routing_json;
    std::optional<std::string> source_mime;
    std::string extraction_strategy = "manual";
    std::string extraction_status = "pending";
    std::optional<int64_t> extraction_duration_ms;
    int64_t attempt_count = 0;
    std::optional<std::string> error_message;
    std::optional<std::string> source_note_page_id;
    std::optional<std::string> related_page_id;
    std::optional<std::string> related_note_path;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
    bool operator==(const AttachmentExtractionRow&) const = default;
};

// Visits the 42 fields in column order with their camelCase file keys, so the select, the insert,
// the extractions file and any comparison of rows cannot drift apart.
template <typename Row, typename Visit>
void each_extraction_field(Row& r, Visit&& v) {
    v("id", r.id);
    v("attachmentId", r.attachment_id);
    v("providerKind", r.provider_kind);
    v("providerName", r.provider_name);
    v("modelName", r.model_name);
    v("extractionVersion", r.extraction_version);
    v("targetKind", r.target_kind);
    v("extractionSource", r.extraction_source);
    v("sourceKind", r.source_kind);
    v("sourceTitle", r.source_title);
    v("documentDate", r.document_date);
    v("eventDateRaw", r.event_date_raw);
    v("eventDate", r.event_date);
    v("eventDatePrecision", r.event_date_precision);
    v("eventDateConfidence", r.event_date_confidence);
    v("eventDateParseStatus", r.event_date_parse_status);
    v("relatedDailyNoteDate", r.related_daily_note_date);
    v("relatedDailyNotePath", r.related_daily_note_path);
    v("relatedDailyNotePageId", r.related_daily_note_page_id);
    v("summary", r.summary);
    v("visibleText", r.visible_text);
    v("factsJson", r.facts_json);
    v("rawJson", r.raw_json);
    v("retrievalText", r.retrieval_text);
    v("retrievalTextHash", r.retrieval_text_hash);
    v("visibleTextHash", r.visible_text_hash);
    v("summaryHash", r.summary_hash);
    v("factsJsonHash", r.facts_json_hash);
    v("providerRoutingJson", r.provider_routing_json);
    v("sourceMime", r.source_mime);
    v("extractionStrategy", r.extraction_strategy);
    v("extractionStatus", r.extraction_status);
    v("extractionDurationMs", r.extraction_duration_ms);
    v("attemptCount", r.attempt_count);
    v("errorMessage", r.error_message);
    v("sourceNotePageId", r.source_note_page_id);
    v("relatedPageId", r.related_page_id);
    v("relatedNotePath", r.related_note_path);
    v("createdAt", r.created_at);
    v("updatedAt", r.updated_at);
    v("startedAt", r.started_at);
    v("completedAt", r.completed_at);
}

// The structured result a page sends. Each field is present exactly when the key was given with a
// value other than null (blank text counts as present).
struct StructuredAttachmentExtractionInput {
    std::optional<std::string> providerKind;
    std::optional<std::string> providerName;
    std::optional<std::string> modelName;
    std::optional<std::string> extractionVersion;
    std::optional<std::string> targetKind;
    std::optional<std::string> extractionSource;
    std::optional<std::string> extractionStrategy;
    std::optional<std::string> extractionStatus;
    std::optional<uint64_t> extractionDurationMs;
    std::optional<std::string> sourceKind;
    std::optional<std::string> sourceTitle;
    std::optional<std::string> documentDate;
    std::optional<std::string> eventDateRaw;
    std::optional<std::string> eventDate;
    std::optional<std::string> eventDatePrecision;
    std::optional<std::string> eventDateConfidence;
    std::optional<std::string> eventDateParseStatus;
    std::optional<std::string> relatedDailyNoteDate;  // read and never used: the job derives it
    std::optional<std::string> relatedDailyNotePath;
    std::optional<std::string> relatedDailyNotePageId;
    std::optional<std::string> summary;
    std::optional<std::string> visibleText;
    std::optional<std::vector<std::string>> facts;
    std::optional<nlohmann::json> rawJson;
    std::optional<nlohmann::json> providerRouting;
    std::optional<std::string> sourceMime;
    std::optional<std::string> errorMessage;
    std::optional<std::string> sourceNotePageId;
    std::optional<std::string> relatedPageId;
    std::optional<std::string> relatedNotePath;
};

// The argument `input` of update_attachment_extraction.
struct UpdateAttachmentExtractionInput {
    std::string attachmentId;
    std::optional<std::string> text;
    std::optional<std::string> sourceKind;
    std::optional<std::string> sourceTitle;
    std::optional<bool> createSourceNote;
    std::optional<std::string> extractionStatus;
    std::optional<StructuredAttachmentExtractionInput> extraction;
};

// Read from an object (unknown keys ignored, null is absent, a known key given twice refused) or
// from an array of exactly 30 / 7 elements in declared order. Errors: "missing field
// `attachmentId`", "invalid type: {found}, expected {what}", "invalid value: integer `{n}`,
// expected u64", "invalid length {n}, expected {what}", "duplicate field `{}`".
Result<StructuredAttachmentExtractionInput> read_structured_extraction_input(const JsonNode& node);
Result<UpdateAttachmentExtractionInput> read_update_extraction_input(const JsonNode& node);

// What the pages see of an extraction.
struct AttachmentExtractionStatus {
    AttachmentExtractionRow row;        // the fields of the 34 keys are taken from here
    std::vector<std::string> facts;     // facts_json as a list of strings, empty when it is not one
    uint64_t segmentCount = 0;
};

// The attachment's latest extraction: completed ones first, then the latest completion, update,
// creation, greatest id. Nothing when it has none.
Result<std::optional<AttachmentExtractionRow>> read_latest_extraction(sqlite3& db, std::string_view attachment_id);
Result<std::optional<AttachmentExtractionRow>> read_extraction_by_id(sqlite3& db, std::string_view id);
// Every extraction row, in id order.
Result<std::vector<AttachmentExtractionRow>> read_all_extractions(sqlite3& db);
// The same rows one at a time, each handed over and dropped before the next is read.
Result<void> for_each_extraction(sqlite3& db, const std::function<void(AttachmentExtractionRow&&)>& each);
// INSERT OR REPLACE of all 42 columns.
Result<void> upsert_extraction_row(sqlite3& db, const AttachmentExtractionRow& row);
Result<void> delete_extraction_segments(sqlite3& db, std::string_view extraction_id);
Result<void> set_attachment_extracted_text(sqlite3& db, std::string_view text, std::string_view attachment_id);
// Counts the extraction's segments; the facts list never fails.
Result<AttachmentExtractionStatus> extraction_status_from_row(sqlite3& db, const AttachmentExtractionRow& row);

// The 34 keys in order, absent values null; compact.
nlohmann::ordered_json extraction_status_value(const AttachmentExtractionStatus& status);
std::string extraction_status_json(const AttachmentExtractionStatus& status);

// Compact JSON with object keys in ascending byte order; "{}" should serialisation fail.
std::string json_value_text(const nlohmann::json& value);

// facts_json read back as a list of strings; nothing when it is not exactly that.
std::optional<std::vector<std::string>> facts_from_json(std::string_view facts_json);

// The extractions file: a one-element array of the row's 42 camelCase keys, two-space indented,
// no trailing newline; and its strict reader (the same errors as the store's readers, "invalid
// length {n}, expected one extraction" for another element count).
std::string write_extractions_file_json(const AttachmentExtractionRow& row);
Result<AttachmentExtractionRow> parse_extractions_file_json(std::string_view text);

// Writes the extractions file of the record's hash and then the record with its `extractionsPath`
// set; returns the record as written (schema 4, "/" separators, links normalised). Errors:
// "creating {store}", "writing tmp {}", "renaming {} -> {}". The two writes are not atomic
// together. The caller holds the attachment's PortableAttachmentLock.
Result<PortableAttachmentRecord> write_extraction_records(const std::filesystem::path& vault,
                                                          const PortableAttachmentRecord& record,
                                                          const AttachmentExtractionRow& latest);

// Reads the extractions file that `record` names; nothing when it names none. Errors: "reading {}",
// "parsing {}" over the parse error.
Result<std::optional<AttachmentExtractionRow>> read_extractions_file(const std::filesystem::path& vault,
                                                                     const PortableAttachmentRecord& record);

}  // namespace halvo
