// Source references: the sources an AI run's answer may rest on (a retrieved attachment passage,
// a note the user scoped the question to), kept per run as JSON text in `ai_runs.source_refs_json`.
//
// Plain values; every function is reentrant.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"

struct sqlite3;

namespace halvo {

// 26 texts; `kind` and `label` are required, the rest optional. Field order is the JSON order.
struct SourceRef {
    std::string kind;
    std::string label;
    std::optional<std::string> pageId;
    std::optional<std::string> attachmentId;
    std::optional<std::string> filePath;
    std::optional<std::string> url;
    std::optional<std::string> locatorLabel;
    std::optional<std::string> locatorValue;
    std::optional<std::string> segmentId;
    std::optional<std::string> segmentType;
    std::optional<std::string> extractionId;
    std::optional<std::string> extractionSource;
    std::optional<std::string> originType;
    std::optional<std::string> matchReason;
    std::optional<std::string> retrievalKind;
    std::optional<std::string> sourceNotePageId;
    std::optional<std::string> relatedPageId;
    std::optional<std::string> relatedNotePath;
    std::optional<std::string> eventDateRaw;
    std::optional<std::string> eventDate;
    std::optional<std::string> eventDatePrecision;
    std::optional<std::string> eventDateConfidence;
    std::optional<std::string> eventDateParseStatus;
    std::optional<std::string> relatedDailyNoteDate;
    std::optional<std::string> relatedDailyNotePath;
    std::optional<std::string> relatedDailyNotePageId;

    bool operator==(const SourceRef&) const = default;
};

// The argument `input` of `set_ai_run_source_refs`.
struct SetAiRunSourceRefsInput {
    std::string runId;
    std::vector<SourceRef> sourceRefs;
};

// Reads one reference from a JSON object. Unknown keys are ignored; an optional key that is null
// counts as absent. Errors (each followed by the value's position suffix, empty for values not
// read from text): "missing field `kind`" / "missing field `label`", "duplicate field `{key}`",
// "invalid type: {found}, expected a string", "invalid type: {found}, expected struct SourceRef".
Result<SourceRef> source_ref_from_json(const JsonNode& node);
// A JSON array of references; errors as above, or "invalid type: {found}, expected a sequence".
Result<std::vector<SourceRef>> source_refs_from_json(const JsonNode& node);
// {runId, sourceRefs}, both required; the same rules and errors ("... expected struct
// SetAiRunSourceRefsInput" for a value that is not an object).
Result<SetAiRunSourceRefsInput> set_ai_run_source_refs_input_from_json(const JsonNode& node);

// Trims every text (`kind` also lower-cased), makes blank optional values absent, drops references
// whose label is blank and every later reference sharing the merge key (kind, label lower-cased,
// pageId, attachmentId, filePath, url, locatorLabel, locatorValue) with an earlier one. Keeps the
// input order. Never fails.
std::vector<SourceRef> normalize_source_refs(std::vector<SourceRef> refs);

// The compact JSON array: every object carries all 26 keys in field order, absent values as null;
// "[]" for none. Invalid UTF-8 in a value is written as U+FFFD. Error: the writer's text.
Result<std::string> write_source_ref_json(const std::vector<SourceRef>& refs);

// UPDATE ai_runs SET source_refs_json=?1 WHERE run_id=?2 (NULL when `json` is absent). The caller
// holds the database lock. An unknown run id changes nothing and succeeds. Error: SQLite's text.
Result<void> store_ai_run_source_refs(sqlite3& db, std::string_view run_id, const std::optional<std::string>& json);

}  // namespace halvo
