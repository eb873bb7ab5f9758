/*
 * Moves extractions between their forms: JSON input from a page, rows of the SQLite table, the
 * status JSON sent back and the one-element array in the store's extractions file. Table and file
 * code share one field visitor, each_extraction_field, which fixes the column order and the file's
 * keys, so a new field must be added there and in the column list together. Input reading is
 * strict about types and duplicates but treats null as absent. Failures travel as Result values,
 * and a failed read yields no partial row or list.
 */
#include "attachment_extraction/extraction_records.h"

#include <algorithm>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "attachment_store/portable_store.h"
#include "attachment_store/store_files.h"
#include "core/utf8.h"
#include "index/sqlite_connection.h"

namespace halvo {

namespace {

using ordered_json = nlohmann::ordered_json;

// Must name the columns in the order in which each_extraction_field visits the fields: reading
// takes column 0, 1, 2 by position and writing numbers its placeholders the same way. A swapped
// pair of text columns would exchange their values without an error.
constexpr std::string_view k_extraction_columns =
    "id,attachment_id,provider_kind,provider_name,model_name,extraction_version,target_kind,extraction_source,"
    "source_kind,source_title,document_date,event_date_raw,event_date,event_date_precision,event_date_confidence,"
    "event_date_parse_status,related_daily_note_date,related_daily_note_path,related_daily_note_page_id,summary,"
    "visible_text,facts_json,raw_json,retrieval_text,retrieval_text_hash,visible_text_hash,summary_hash,"
    "facts_json_hash,provider_routing_json,source_mime,extraction_strategy,extraction_status,"
    "extraction_duration_ms,attempt_count,error_message,source_note_page_id,related_page_id,related_note_path,"
    "created_at,updated_at,started_at,completed_at";

// The visitor cannot be stopped from inside its callback, so the first error is kept in `failed`,
// the remaining fields are passed over, and the error is returned after the walk.
Result<AttachmentExtractionRow> map_extraction_row(const Statement& s) {
    AttachmentExtractionRow row;
    int column = 0;
    Result<void> failed;
    each_extraction_field(row, [&](const char*, auto& field) {
        using T = std::decay_t<decltype(field)>;
        const int at = column++;
        if (!failed.ok()) return;
        // The branch is picked at compile time from the field's C++ type. The last branch takes
        // whatever is left, the plain integer, so a field of a new type needs its own branch above
        // it.
        if constexpr (std::is_same_v<T, std::string>) {
            auto value = s.text(at);
            if (value.ok()) field = std::move(value).release_value();
            else failed = value.error();
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            auto value = s.optional_text(at);
            if (value.ok()) field = std::move(value).release_value();
            else failed = value.error();
        } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
            auto value = s.optional_integer(at);
            if (value.ok()) field = value.value();
            else failed = value.error();
        } else {
            auto value = s.integer(at);
            if (value.ok()) field = value.value();
            else failed = value.error();
        }
    });
    if (!failed.ok()) return failed.error();
    return row;
}

// `tail` goes into the SQL as it stands and is therefore fixed text with ?1 style markers;
// anything that varies belongs in `values`, which are bound.
Result<std::vector<AttachmentExtractionRow>> select_rows(sqlite3& db, std::string_view tail,
                                                        const std::vector<SqlValue>& values) {
    Statement s = TRY(prepare_statement(db, fmt::format("SELECT {} FROM attachment_extractions {}", k_extraction_columns, tail)));
    TRY(s.bind_all(values));
    // One row that cannot be mapped fails the whole call; the rows read before it are dropped.
    std::vector<AttachmentExtractionRow> rows;
    while (TRY(s.step())) rows.push_back(TRY(map_extraction_row(s)));
    return rows;
}

// Turns "no row" into a successful empty answer, so callers can tell it from a database error.
// Takes the list by value to move the row out instead of copying its texts.
Result<std::optional<AttachmentExtractionRow>> first_of(Result<std::vector<AttachmentExtractionRow>> rows) {
    if (!rows.ok()) return rows.error();
    if (rows->empty()) return std::optional<AttachmentExtractionRow>{};
    return std::optional<AttachmentExtractionRow>(std::move(rows->front()));
}

// --- reading inputs --------------------------------------------------------------------------

Result<std::string> as_text(const JsonNode& node) {
    // No conversion takes place: the number 5 is refused and not read as "5".
    if (!node.is_string()) return Error(fmt::format("invalid type: {}, expected a string", node.describe()));
    return node.text;
}

Result<uint64_t> as_u64(const JsonNode& node) {
    // The two refusals differ in wording: an Integer node holding -3 is an invalid value, while a
    // text or a boolean is an invalid type. Only an Unsigned node is accepted.
    if (node.kind == JsonNode::Kind::Integer)
        return Error(fmt::format("invalid value: integer `{}`, expected u64", node.integer));
    if (node.kind != JsonNode::Kind::Unsigned)
        return Error(fmt::format("invalid type: {}, expected u64", node.describe()));
    return node.unsigned_;
}

Result<bool> as_bool(const JsonNode& node) {
    // Nothing is coerced: 1 and "true" are both refused.
    if (node.kind != JsonNode::Kind::Boolean)
        return Error(fmt::format("invalid type: {}, expected a boolean", node.describe()));
    return node.boolean;
}

Result<std::vector<std::string>> as_text_list(const JsonNode& node) {
    // One element that is not a string fails the list, so ["a", 1] is an error and not a list of
    // one. An empty array is valid and gives an empty list, which is different from an absent one.
    if (node.kind != JsonNode::Kind::Array)
        return Error(fmt::format("invalid type: {}, expected a sequence", node.describe()));
    std::vector<std::string> list;
    for (const auto& element : node.elements) list.push_back(TRY(as_text(element)));
    return list;
}

// The value of each declared key, from an object (by key) or from an array (by position).
class FieldSource {
public:
    // The order of `keys` matters for the array form, where element 0 belongs to the first key.
    // The source keeps pointers into `node` and views of the key names, so both must outlive it;
    // the callers pass string literals.
    static Result<FieldSource> open(const JsonNode& node, std::string_view what, std::vector<std::string_view> keys) {
        FieldSource source;
        source.m_keys = std::move(keys);
        if (node.kind == JsonNode::Kind::Array) {
            // The array form has no way to skip a value, so its length must match exactly: 7 for
            // the update input and 30 for the structured one. A null element stands for a value
            // not given.
            if (node.elements.size() != source.m_keys.size())
                return Error(fmt::format("invalid length {}, expected {}", node.elements.size(), what));
            for (size_t i = 0; i < node.elements.size(); ++i) source.m_values[std::string(source.m_keys[i])] = &node.elements[i];
            return source;
        }
        if (!node.is_object()) return Error(fmt::format("invalid type: {}, expected {}", node.describe(), what));
        for (const auto& member : node.members) {
            // Undeclared keys are passed over before the duplicate check, so an unknown key may
            // even occur twice.
            if (std::find(source.m_keys.begin(), source.m_keys.end(), member.key) == source.m_keys.end()) continue;
            // emplace reports false when the key is already there. Without this test the first
            // value would win and the second would vanish unnoticed.
            if (!source.m_values.emplace(member.key, member.value.get()).second)
                return Error(fmt::format("duplicate field `{}`", member.key));
        }
        return source;
    }

    // The value when given and not null.
    const JsonNode* present(std::string_view key) const {
        auto it = m_values.find(key);
        // A missing key and an explicit null look the same to every caller.
        if (it == m_values.end() || it->second->is_null()) return nullptr;
        return it->second;
    }

    template <typename T, typename Read>
    Result<void> read(std::string_view key, std::optional<T>& out, Read read) const {
        // `out` keeps its value when the key is absent. A reader's error is passed on as it is,
        // without the name of the key.
        if (const JsonNode* node = present(key)) out = TRY(read(*node));
        return {};
    }

private:
    std::vector<std::string_view> m_keys;
    // std::less<> lets find take a string_view without building a std::string for each lookup.
    std::map<std::string, const JsonNode*, std::less<>> m_values;
};

nlohmann::json any_value(const JsonNode& node) { return node.to_json(); }

}  // namespace

Result<StructuredAttachmentExtractionInput> read_structured_extraction_input(const JsonNode& node) {
    // Every key read below must also be in this list. One that is read but not listed would be
    // skipped by open and look absent, with no error.
    auto f = TRY(FieldSource::open(
        node, "struct StructuredAttachmentExtractionInput",
        {"providerKind", "providerName", "modelName", "extractionVersion", "targetKind", "extractionSource",
         "extractionStrategy", "extractionStatus", "extractionDurationMs", "sourceKind", "sourceTitle", "documentDate",
         "eventDateRaw", "eventDate", "eventDatePrecision", "eventDateConfidence", "eventDateParseStatus",
         "relatedDailyNoteDate", "relatedDailyNotePath", "relatedDailyNotePageId", "summary", "visibleText", "facts",
         "rawJson", "providerRouting", "sourceMime", "errorMessage", "sourceNotePageId", "relatedPageId",
         "relatedNotePath"}));
    StructuredAttachmentExtractionInput x;
    TRY(f.read("providerKind", x.providerKind, as_text));
    TRY(f.read("providerName", x.providerName, as_text));
    TRY(f.read("modelName", x.modelName, as_text));
    TRY(f.read("extractionVersion", x.extractionVersion, as_text));
    TRY(f.read("targetKind", x.targetKind, as_text));
    TRY(f.read("extractionSource", x.extractionSource, as_text));
    TRY(f.read("extractionStrategy", x.extractionStrategy, as_text));
    TRY(f.read("extractionStatus", x.extractionStatus, as_text));
    TRY(f.read("extractionDurationMs", x.extractionDurationMs, as_u64));
    TRY(f.read("sourceKind", x.sourceKind, as_text));
    TRY(f.read("sourceTitle", x.sourceTitle, as_text));
    TRY(f.read("documentDate", x.documentDate, as_text));
    TRY(f.read("eventDateRaw", x.eventDateRaw, as_text));
    TRY(f.read("eventDate", x.eventDate, as_text));
    TRY(f.read("eventDatePrecision", x.eventDatePrecision, as_text));
    TRY(f.read("eventDateConfidence", x.eventDateConfidence, as_text));
    TRY(f.read("eventDateParseStatus", x.eventDateParseStatus, as_text));
    TRY(f.read("relatedDailyNoteDate", x.relatedDailyNoteDate, as_text));
    TRY(f.read("relatedDailyNotePath", x.relatedDailyNotePath, as_text));
    TRY(f.read("relatedDailyNotePageId", x.relatedDailyNotePageId, as_text));
    TRY(f.read("summary", x.summary, as_text));
    TRY(f.read("visibleText", x.visibleText, as_text));
    TRY(f.read("facts", x.facts, as_text_list));
    // Any JSON type is kept here, so there is no type check that could fail. A null counts as
    // absent, and the extraction job then composes its own raw JSON.
    if (const JsonNode* raw = f.present("rawJson")) x.rawJson = any_value(*raw);
    if (const JsonNode* routing = f.present("providerRouting")) x.providerRouting = any_value(*routing);
    TRY(f.read("sourceMime", x.sourceMime, as_text));
    TRY(f.read("errorMessage", x.errorMessage, as_text));
    TRY(f.read("sourceNotePageId", x.sourceNotePageId, as_text));
    TRY(f.read("relatedPageId", x.relatedPageId, as_text));
    TRY(f.read("relatedNotePath", x.relatedNotePath, as_text));
    return x;
}

Result<UpdateAttachmentExtractionInput> read_update_extraction_input(const JsonNode& node) {
    auto f = TRY(FieldSource::open(
        node, "struct UpdateAttachmentExtractionInput",
        {"attachmentId", "text", "sourceKind", "sourceTitle", "createSourceNote", "extractionStatus", "extraction"}));
    UpdateAttachmentExtractionInput in;
    // An optional stands in for the plain string field so that an absent id can be told from an
    // empty one. A null id also ends as a missing field, while an empty text passes here.
    std::optional<std::string> id;
    TRY(f.read("attachmentId", id, as_text));
    if (!id) return Error("missing field `attachmentId`");
    in.attachmentId = std::move(*id);
    TRY(f.read("text", in.text, as_text));
    TRY(f.read("sourceKind", in.sourceKind, as_text));
    TRY(f.read("sourceTitle", in.sourceTitle, as_text));
    TRY(f.read("createSourceNote", in.createSourceNote, as_bool));
    TRY(f.read("extractionStatus", in.extractionStatus, as_text));
    // The nested object goes through the same strict reading, and one wrong type in it fails the
    // whole input.
    TRY(f.read("extraction", in.extraction, read_structured_extraction_input));
    return in;
}

// SQLite sorts NULL below every value, so with DESC the rows without a completion time come last:
// a completed extraction outranks one still processing, even if the latter was updated later.
// Times are compared as text, which follows the clock as long as they share one format. The id
// settles ties, so repeated calls choose the same row.
Result<std::optional<AttachmentExtractionRow>> read_latest_extraction(sqlite3& db, std::string_view attachment_id) {
    return first_of(select_rows(db,
                                "WHERE attachment_id=?1 ORDER BY completed_at DESC, updated_at DESC, created_at DESC, "
                                "id DESC LIMIT 1",
                                {std::string(attachment_id)}));
}

Result<std::optional<AttachmentExtractionRow>> read_extraction_by_id(sqlite3& db, std::string_view id) {
    // An id that is not in the table gives an empty answer, not an error.
    return first_of(select_rows(db, "WHERE id=?1", {std::string(id)}));
}

Result<std::vector<AttachmentExtractionRow>> read_all_extractions(sqlite3& db) {
    // Holds all rows in memory at once, in the same id order as for_each_extraction.
    return select_rows(db, "ORDER BY id", {});
}

// Hands over one row at a time, so the texts of the whole table need not be in memory together.
// The callback runs while the statement is still open and cannot stop the walk. If a later row
// fails, the earlier ones have already been delivered, so the receiver must cope with a partial
// run.
Result<void> for_each_extraction(sqlite3& db, const std::function<void(AttachmentExtractionRow&&)>& each) {
    Statement s = TRY(prepare_statement(db, fmt::format("SELECT {} FROM attachment_extractions ORDER BY id", k_extraction_columns)));
    while (TRY(s.step())) each(TRY(map_extraction_row(s)));
    return {};
}

// The replacement swaps the whole row and merges nothing: a field left empty in `row` ends as NULL
// even if the old row had a value. Callers that want to keep the creation time or the attempt
// count must copy them from the earlier row first.
Result<void> upsert_extraction_row(sqlite3& db, const AttachmentExtractionRow& row) {
    std::vector<SqlValue> values;
    std::string placeholders;
    each_extraction_field(row, [&](const char*, const auto& field) {
        using T = std::decay_t<decltype(field)>;
        if (!placeholders.empty()) placeholders += ",";
        // Numbered from the values collected so far, so it has to run before this field's value is
        // added: the first field gives "?1", the second ",?2". Placeholders and values thus grow
        // in step.
        placeholders += fmt::format("?{}", values.size() + 1);
        if constexpr (std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<int64_t>>) {
            // nullptr is bound as SQL NULL; the value is not left out, as that would shift the
            // later columns.
            if (field) values.emplace_back(*field);
            else values.emplace_back(nullptr);
        } else {
            values.emplace_back(field);
        }
    });
    return run_statement(db,
                         fmt::format("INSERT OR REPLACE INTO attachment_extractions ({}) VALUES ({})", k_extraction_columns,
                                     placeholders),
                         values);
}

Result<void> delete_extraction_segments(sqlite3& db, std::string_view extraction_id) {
    // Segments with another extraction id or none at all, such as those from the import, do not
    // match and stay.
    return run_statement(db, "DELETE FROM attachment_segments WHERE extraction_id=?1", {std::string(extraction_id)});
}

Result<void> set_attachment_extracted_text(sqlite3& db, std::string_view text, std::string_view attachment_id) {
    // An id without a row changes nothing and is no error in SQLite.
    return run_statement(db, "UPDATE attachments SET extracted_text=?1 WHERE id=?2",
                         {std::string(text), std::string(attachment_id)});
}

std::optional<std::vector<std::string>> facts_from_json(std::string_view facts_json) {
    // All or nothing: "[]" gives an empty list, while broken JSON, a value that is not an array
    // and ["a", 1] give no list. The caller decides what a missing list means.
    auto parsed = parse_json_text(facts_json);
    if (!parsed.ok() || parsed->kind != JsonNode::Kind::Array) return std::nullopt;
    std::vector<std::string> facts;
    for (const auto& element : parsed->elements) {
        if (!element.is_string()) return std::nullopt;
        facts.push_back(element.text);
    }
    return facts;
}

Result<AttachmentExtractionStatus> extraction_status_from_row(sqlite3& db, const AttachmentExtractionRow& row) {
    AttachmentExtractionStatus status;
    status.row = row;
    // Unreadable facts show as an empty list instead of failing the status.
    status.facts = facts_from_json(row.facts_json).value_or(std::vector<std::string>{});
    // Counted in the table at this moment, so a caller that is storing segments must insert them
    // first. The lower bound of 0 keeps the cast to unsigned from ever seeing a negative number.
    Statement s = TRY(prepare_statement(db, "SELECT COUNT(*) FROM attachment_segments WHERE extraction_id=?1"));
    TRY(s.bind(1, row.id));
    if (TRY(s.step())) status.segmentCount = static_cast<uint64_t>(std::max<int64_t>(TRY(s.integer(0)), 0));
    return status;
}

nlohmann::ordered_json extraction_status_value(const AttachmentExtractionStatus& status) {
    const AttachmentExtractionRow& r = status.row;
    // ordered_json keeps the order of insertion, so the assignments below are the key order of the
    // output. Absent values are written as null instead of dropping the key, which gives every
    // status the same keys. The raw JSON and the retrieval text stay out; for the latter its hash
    // stands in.
    ordered_json o = ordered_json::object();
    o["id"] = r.id;
    o["attachmentId"] = r.attachment_id;
    o["extractionStatus"] = r.extraction_status;
    o["targetKind"] = r.target_kind;
    o["extractionSource"] = r.extraction_source;
    o["sourceKind"] = r.source_kind;
    o["sourceTitle"] = value_or_null(r.source_title);
    o["documentDate"] = value_or_null(r.document_date);
    o["eventDateRaw"] = value_or_null(r.event_date_raw);
    o["eventDate"] = value_or_null(r.event_date);
    o["eventDatePrecision"] = r.event_date_precision;
    o["eventDateConfidence"] = r.event_date_confidence;
    o["eventDateParseStatus"] = r.event_date_parse_status;
    o["relatedDailyNoteDate"] = value_or_null(r.related_daily_note_date);
    o["relatedDailyNotePath"] = value_or_null(r.related_daily_note_path);
    o["relatedDailyNotePageId"] = value_or_null(r.related_daily_note_page_id);
    o["summary"] = value_or_null(r.summary);
    o["visibleText"] = value_or_null(r.visible_text);
    // The parsed list goes out as a JSON array, not the stored facts text.
    o["facts"] = status.facts;
    o["providerKind"] = r.provider_kind;
    o["providerName"] = value_or_null(r.provider_name);
    o["modelName"] = value_or_null(r.model_name);
    o["extractionVersion"] = r.extraction_version;
    o["extractionStrategy"] = r.extraction_strategy;
    // The output number is unsigned, so a negative duration is shown as null; cast directly, -1
    // would become 18446744073709551615.
    if (r.extraction_duration_ms && *r.extraction_duration_ms >= 0)
        o["extractionDurationMs"] = static_cast<uint64_t>(*r.extraction_duration_ms);
    else
        o["extractionDurationMs"] = nullptr;
    o["createdAt"] = r.created_at;
    o["updatedAt"] = r.updated_at;
    o["completedAt"] = value_or_null(r.completed_at);
    o["errorMessage"] = value_or_null(r.error_message);
    o["sourceNotePageId"] = value_or_null(r.source_note_page_id);
    o["relatedPageId"] = value_or_null(r.related_page_id);
    o["relatedNotePath"] = value_or_null(r.related_note_path);
    o["retrievalTextHash"] = value_or_null(r.retrieval_text_hash);
    o["segmentCount"] = status.segmentCount;
    return o;
}

std::string extraction_status_json(const AttachmentExtractionStatus& status) {
    return dump_compact(extraction_status_value(status));
}

std::string json_value_text(const nlohmann::json& value) {
    // Whatever is thrown while the text is made, such as nlohmann's refusal of a string that is
    // not valid UTF-8, ends as an empty object, so one bad string does not abort the run. For a
    // facts list, facts_from_json then finds no array and answers no list.
    try {
        return dump_compact(value);
    } catch (...) {
        return "{}";
    }
}

std::string write_extractions_file_json(const AttachmentExtractionRow& row) {
    ordered_json o = ordered_json::object();
    // Writes every field the visitor knows, under the visitor's key and in its order, unlike the
    // status JSON with its own selection. Absent values become explicit nulls.
    each_extraction_field(row, [&](const char* key, const auto& field) {
        using T = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<int64_t>>) {
            if (field) o[key] = *field;
            else o[key] = nullptr;
        } else {
            o[key] = field;
        }
    });
    // The file's root is an array although it holds a single extraction;
    // parse_extractions_file_json insists on exactly that shape.
    ordered_json list = ordered_json::array();
    list.push_back(std::move(o));
    return dump_pretty(list);
}

Result<AttachmentExtractionRow> parse_extractions_file_json(std::string_view text) {
    JsonNode root = TRY(parse_json_text(text));
    if (root.kind != JsonNode::Kind::Array)
        return Error(fmt::format("invalid type: {}, expected a sequence", root.describe()));
    if (root.elements.size() != 1)
        return Error(fmt::format("invalid length {}, expected one extraction", root.elements.size()));
    const JsonNode& object = root.elements.front();
    if (!object.is_object())
        return Error(fmt::format("invalid type: {}, expected struct AttachmentExtractionRow", object.describe()));
    // Points into `root`, which lives until the function returns. Every repeated key is refused
    // here, known or not, which is stricter than FieldSource::open; a key that occurs once and
    // matches no field is ignored.
    std::map<std::string, const JsonNode*, std::less<>> fields;
    for (const auto& member : object.members) {
        if (!fields.emplace(member.key, member.value.get()).second)
            return Error(fmt::format("duplicate field `{}`", member.key));
    }
    AttachmentExtractionRow row;
    Result<void> failed;
    // As in map_extraction_row, the first error is remembered and the rest of the walk does
    // nothing.
    each_extraction_field(row, [&](const char* key, auto& field) {
        using T = std::decay_t<decltype(field)>;
        if (!failed.ok()) return;
        auto it = fields.find(std::string_view(key));
        const bool optional = std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<int64_t>>;
        if (it == fields.end()) {
            // A missing optional field stays empty and the file still reads; a missing required
            // one, such as the id, fails the file.
            if (!optional) failed = Error(fmt::format("missing field `{}`", key));
            return;
        }
        const JsonNode& node = *it->second;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
            // Null is accepted for optional fields only. For a required field it runs on into the
            // type check below and is reported as an invalid type.
            if (node.is_null() && optional) return;
            if (!node.is_string()) {
                failed = Error(fmt::format("invalid type: {}, expected a string", node.describe()));
                return;
            }
            field = node.text;
        } else {
            if (node.is_null() && optional) return;
            int64_t value = 0;
            // Both integer kinds are taken as long as they fit a signed 64-bit number.
            // 9223372036854775807 is accepted; one more is refused, where a plain cast would turn
            // it negative.
            if (node.kind == JsonNode::Kind::Integer) value = node.integer;
            else if (node.kind == JsonNode::Kind::Unsigned && node.unsigned_ <= uint64_t(std::numeric_limits<int64_t>::max()))
                value = static_cast<int64_t>(node.unsigned_);
            else {
                failed = Error(fmt::format("invalid type: {}, expected i64", node.describe()));
                return;
            }
            field = value;
        }
    });
    if (!failed.ok()) return failed.error();
    return row;
}

Result<PortableAttachmentRecord> write_extraction_records(const std::filesystem::path& vault,
                                                          const PortableAttachmentRecord& record,
                                                          const AttachmentExtractionRow& latest) {
    // The extractions file is written first and the record that names it second, so a failure
    // between the two does not leave a record pointing at a file that was never written. Neither
    // write is locked here; the extraction job calls this with the attachment's lock held.
    const auto store = attachments_store_dir(vault);
    std::error_code ec;
    std::filesystem::create_directories(store, ec);
    if (ec) return Error(ec.message()).context("creating " + store.string());
    // Shows that the folder can be opened before any file is written. The handle itself is dropped
    // at once.
    TRY(open_store_folder(vault).context("creating " + store.string()));

    PortableAttachmentRecord copy = record;
    copy.schemaVersion = k_portable_schema_version;
    // Stored paths use forward slashes, so a record made on Windows reads the same elsewhere:
    // "a\b.png" becomes "a/b.png". Derivative paths below get the same treatment. The changes are
    // made on a copy, which is returned, so the caller's record stays as it was.
    std::replace(copy.relativePath.begin(), copy.relativePath.end(), '\\', '/');
    for (auto& d : copy.imageDerivatives)
        if (d.derivativeRelativePath)
            std::replace(d.derivativeRelativePath->begin(), d.derivativeRelativePath->end(), '\\', '/');
    copy.linkedNotePaths = normalize_linked_note_paths(copy.linkedNotePaths);
    // The file hash names every path written below: refuse one the store's reader would refuse.
    if (!is_file_hash(copy.fileHash)) return Error("invalid fileHash").context("invalid attachment record");

    const std::string relative = portable_extractions_relative_path(copy.fileHash);
    TRY(replace_file_via_tmp(vault / relative, write_extractions_file_json(latest)));
    // Kept relative to the vault, so the record stays valid when the vault folder is moved.
    copy.extractionsPath = relative;
    TRY(replace_file_via_tmp(portable_record_path(vault, copy.fileHash), write_portable_record_json(copy)));
    return copy;
}

Result<std::optional<AttachmentExtractionRow>> read_extractions_file(const std::filesystem::path& vault,
                                                                     const PortableAttachmentRecord& record) {
    // A record that names no extractions file is an ordinary case and gives an empty answer; a
    // named file that cannot be read is an error.
    if (!record.extractionsPath) return std::optional<AttachmentExtractionRow>{};
    // The reader of the record accepted only the canonical path, so the file is in the store folder.
    const std::string shown = (vault / *record.extractionsPath).string();
    UniqueFd folder = TRY(open_store_folder(vault).context("reading " + shown));
    // The file name is rebuilt from the file hash and opened inside the folder just opened; the
    // record's path serves for the error messages alone. The size limit bounds what is read into
    // memory.
    std::string bytes =
        TRY(read_file_in_folder(folder.get(), record.fileHash + ".extractions.json", k_store_file_limit).context("reading " + shown));
    // Checked before parsing, so bytes that are not text are reported as a reading error and the
    // parser's own errors remain about JSON.
    if (!is_valid_utf8(bytes)) return Error("stream did not contain valid UTF-8").context("reading " + shown);
    return std::optional<AttachmentExtractionRow>(TRY(parse_extractions_file_json(bytes).context("parsing " + shown)));
}

}  // namespace halvo
