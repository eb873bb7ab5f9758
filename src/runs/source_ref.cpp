/*
 * Carries source references between JSON nodes, plain structs and the text column of an AI run's
 * row. Reading goes through one member walker that checks for duplicate and required keys, while a
 * lambda per record type assigns the values. A single table of keys and member pointers drives the
 * reading, trimming and writing of the optional texts. Normalising is a separate step: neither the
 * readers nor the writer trims or drops anything, so a caller who wants merged references runs it
 * before writing.
 */
#include "runs/source_ref.h"

#include <array>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_fields.h"
#include "core/json_reader.h"
#include "core/text_trim.h"
#include "index/sqlite_connection.h"
#include "runs/run_text.h"

namespace halvo {

namespace {

using Optional = std::optional<std::string> SourceRef::*;

// The member pointer lets one loop reach the same field in whichever SourceRef it is given. An
// optional text added to the struct needs a row in the table below, or it is neither read, trimmed
// nor written.
struct OptionalField {
    std::string_view key;
    Optional member;
};

// The 24 optional keys in JSON order (after `kind` and `label`).
constexpr std::array<OptionalField, 24> k_optional_fields{{
    {"pageId", &SourceRef::pageId},
    {"attachmentId", &SourceRef::attachmentId},
    {"filePath", &SourceRef::filePath},
    {"url", &SourceRef::url},
    {"locatorLabel", &SourceRef::locatorLabel},
    {"locatorValue", &SourceRef::locatorValue},
    {"segmentId", &SourceRef::segmentId},
    {"segmentType", &SourceRef::segmentType},
    {"extractionId", &SourceRef::extractionId},
    {"extractionSource", &SourceRef::extractionSource},
    {"originType", &SourceRef::originType},
    {"matchReason", &SourceRef::matchReason},
    {"retrievalKind", &SourceRef::retrievalKind},
    {"sourceNotePageId", &SourceRef::sourceNotePageId},
    {"relatedPageId", &SourceRef::relatedPageId},
    {"relatedNotePath", &SourceRef::relatedNotePath},
    {"eventDateRaw", &SourceRef::eventDateRaw},
    {"eventDate", &SourceRef::eventDate},
    {"eventDatePrecision", &SourceRef::eventDatePrecision},
    {"eventDateConfidence", &SourceRef::eventDateConfidence},
    {"eventDateParseStatus", &SourceRef::eventDateParseStatus},
    {"relatedDailyNoteDate", &SourceRef::relatedDailyNoteDate},
    {"relatedDailyNotePath", &SourceRef::relatedDailyNotePath},
    {"relatedDailyNotePageId", &SourceRef::relatedDailyNotePageId},
}};

// Walks an object's members in text order: a known key seen twice refuses the record at that key,
// before its value is looked at. `read` answers false for a key it does not know (ignored).
template <size_t N, typename Read>
Result<void> read_members(const JsonNode& node, std::string_view record, const std::array<std::string_view, N>& required,
                          Read read) {
    if (!node.is_object()) return json_type_error(node, fmt::format("struct {}", record));
    std::set<std::string_view> seen;
    std::array<bool, N> seen_required{};
    for (const auto& member : node.members) {
        if (seen.contains(member.key))
            return json_error_at(fmt::format("duplicate field `{}`", member.key), member.key_position);
        bool known = TRY(read(member.key, *member.value));
        // Unknown keys are not recorded in `seen`, so they may repeat: two members "x" pass, while
        // a second "kind" is refused.
        if (!known) continue;
        seen.insert(member.key);
        for (size_t i = 0; i < N; ++i)
            if (required[i] == member.key) seen_required[i] = true;
    }
    // Gaps are reported in the order of `required`, not of the text: an object lacking both `kind`
    // and `label` names `kind`.
    for (size_t i = 0; i < N; ++i)
        if (!seen_required[i]) return json_error_at(fmt::format("missing field `{}`", required[i]), node.end);
    return {};
}

// Blank and absent values become the same thing here, so a `url` of two spaces and a missing `url`
// give equal merge keys.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto trimmed = trim_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

using MergeKey = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                            std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                            std::optional<std::string>>;

// Only the label is folded here; `kind` must already be trimmed and lower-cased. The segment id is
// not part of the key, so two segments with the same label, attachment and locator merge into one.
MergeKey merge_key(const SourceRef& ref) {
    return {ref.kind,     lower_unicode(ref.label), ref.pageId,       ref.attachmentId,
            ref.filePath, ref.url,                  ref.locatorLabel, ref.locatorValue};
}

// ordered_json keeps insertion order, whereas nlohmann's default object type would sort the keys
// by name.
nlohmann::ordered_json to_json(const SourceRef& ref) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["kind"] = ref.kind;
    out["label"] = ref.label;
    for (const auto& field : k_optional_fields) {
        const auto& value = ref.*field.member;
        out[std::string(field.key)] = value_or_null(value);
    }
    return out;
}

}  // namespace

Result<SourceRef> source_ref_from_json(const JsonNode& node) {
    SourceRef out;
    static constexpr std::array<std::string_view, 2> k_required{"kind", "label"};
    TRY(read_members(node, "SourceRef", k_required, [&](std::string_view key, const JsonNode& value) -> Result<bool> {
        if (key == "kind") {
            out.kind = TRY(read_json_text(value));
            return true;
        }
        if (key == "label") {
            out.label = TRY(read_json_text(value));
            return true;
        }
        for (const auto& field : k_optional_fields) {
            if (field.key != key) continue;
            // A null still counts as a key that was seen, so {"url":null,"url":"a"} fails as a
            // duplicate rather than taking the second value.
            out.*field.member = TRY(read_optional_json_text(value));
            return true;
        }
        return false;
    }));
    return out;
}

Result<std::vector<SourceRef>> source_refs_from_json(const JsonNode& node) {
    if (node.kind != JsonNode::Kind::Array) return json_type_error(node, "a sequence");
    std::vector<SourceRef> out;
    out.reserve(node.elements.size());
    // The first bad element ends the read with its error; no partial list is returned.
    for (const auto& element : node.elements) out.push_back(TRY(source_ref_from_json(element)));
    return out;
}

Result<SetAiRunSourceRefsInput> set_ai_run_source_refs_input_from_json(const JsonNode& node) {
    SetAiRunSourceRefsInput out;
    static constexpr std::array<std::string_view, 2> k_required{"runId", "sourceRefs"};
    TRY(read_members(node, "SetAiRunSourceRefsInput", k_required,
                     [&](std::string_view key, const JsonNode& value) -> Result<bool> {
                         if (key == "runId") {
                             out.runId = TRY(read_json_text(value));
                             return true;
                         }
                         if (key == "sourceRefs") {
                             out.sourceRefs = TRY(source_refs_from_json(value));
                             return true;
                         }
                         return false;
                     }));
    return out;
}

std::vector<SourceRef> normalize_source_refs(std::vector<SourceRef> refs) {
    std::vector<SourceRef> out;
    out.reserve(refs.size());
    std::set<MergeKey> seen;
    for (auto& ref : refs) {
        ref.kind = lower_unicode(trim_white_space(ref.kind));
        // The trimmed view points into the label itself, so it is copied to a new string before
        // the assignment overwrites the source.
        ref.label = std::string(trim_white_space(ref.label));
        for (const auto& field : k_optional_fields) ref.*field.member = trimmed_or_absent(ref.*field.member);
        if (ref.label.empty()) continue;
        // The key is built after trimming and before the move below empties the strings. Kind "
        // Note " with label "Plan" and kind "note" with label "PLAN " share a key when the rest
        // agrees; the first stays, with its label spelled "Plan".
        if (!seen.insert(merge_key(ref)).second) continue;
        out.push_back(std::move(ref));
    }
    return out;
}

Result<std::string> write_source_ref_json(const std::vector<SourceRef>& refs) {
    std::string out;
    out.reserve(128);
    try {
        // Starting from an explicit array makes an empty list dump as "[]"; a default-constructed
        // value would dump as "null".
        auto array = nlohmann::ordered_json::array();
        for (const auto& ref : refs) array.push_back(to_json(ref));
        // With the default strict handler, one invalid UTF-8 byte would make dump throw and lose
        // the whole list. The `false` leaves valid non-ASCII text unescaped.
        out += array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    return out;
}

Result<void> store_ai_run_source_refs(sqlite3& db, std::string_view run_id, const std::optional<std::string>& json) {
    // The column is overwritten, not merged with what it held, so the caller passes the run's
    // complete list.
    auto statement = TRY(prepare_statement(db, "UPDATE ai_runs SET source_refs_json=?1 WHERE run_id=?2"));
    TRY(statement.bind(1, text_or_null(json)));
    TRY(statement.bind(2, SqlValue(std::string(run_id))));
    return statement.run();
}

}  // namespace halvo
