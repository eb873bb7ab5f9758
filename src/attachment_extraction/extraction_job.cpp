/*
 * Resolves one extraction from three sources, in falling priority: the structured input, the plain
 * input fields and the attachment's own row. Every value is settled before the first write. The
 * writes then go outward: the portable store, next the index row, segments and extraction row in
 * one transaction, then the source note, and last the extractions file. The extraction id is a
 * hash of who produced the result and how, so a rerun with the same settings replaces its row and
 * carries over the creation time and attempt count. The second function answers the latest stored
 * extraction without changing anything.
 */
#include "attachment_extraction/extraction_job.h"

#include <chrono>

#include "attachment_extraction/event_dates.h"
#include "attachment_extraction/extraction_segments.h"
#include "attachment_store/portable_store.h"
#include "attachment_store/store_text.h"
#include "attachments/attachment_rows.h"
#include "config/resolve_in_dir.h"
#include "core/ascii.h"
#include "core/json_reader.h"
#include "core/sha256.h"
#include "core/time_format.h"
#include "core/utf8.h"
#include "dev_log/dev_log.h"
#include "index/sqlite_connection.h"
#include "state/app_state.h"

namespace halvo {

namespace {

using Text = std::optional<std::string>;

Text trimmed(const Text& text) { return trimmed_nonempty_text(text); }

// X's value when X has the key (given and not null, blank included), else the input's.
Text x_or(const std::optional<StructuredAttachmentExtractionInput>& x, Text StructuredAttachmentExtractionInput::*field,
          const Text& fallback) {
    // Tests whether the optional is set, not whether its text is useful: a sourceTitle of two
    // spaces in the extraction still hides the input's title, and the caller's trim then works on
    // those spaces.
    if (x && (*x).*field) return (*x).*field;
    return fallback;
}

// For fields that exist in the structured input alone. Callers add their default with value_or
// after the trim.
Text x_value(const std::optional<StructuredAttachmentExtractionInput>& x, Text StructuredAttachmentExtractionInput::*field) {
    if (!x) return std::nullopt;
    return trimmed((*x).*field);
}

// substr cuts the count at the end of the text, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A recognised request wins over the content: "Completed" becomes "completed" even when nothing
// was sent, and the segment step decides later whether it holds. An unknown word such as "done" is
// not an error; it falls through to the content rule, like no request at all.
std::string status_of(const UpdateAttachmentExtractionInput& in, bool has_content) {
    Text requested = x_or(in.extraction, &StructuredAttachmentExtractionInput::extractionStatus, in.extractionStatus);
    if (auto word = trimmed(requested)) {
        std::string lower = ascii_lower(*word);
        for (const char* known : {"failed", "pending", "completed", "cancelled", "processing"})
            if (lower == known) return lower;
    }
    return has_content ? "completed" : "processing";
}

// The source kind is asked first, so a receipt stored as image/png is a "receipt" and not an
// "image". MIME types are compared case-sensitively.
std::string target_kind_for(const std::string& source_kind, const std::string& mime) {
    if (source_kind == "screenshot" || source_kind == "receipt") return source_kind;
    if (starts_with(mime, "image/")) return "image";
    if (mime == "application/pdf") return "pdf";
    if (mime == "application/epub+zip") return "epub";
    if (starts_with(mime, "audio/")) return "audio";
    if (starts_with(mime, "video/")) return "video";
    if (starts_with(mime, "text/")) return "text";
    return "unknown";
}

// An absent text keeps an absent hash instead of the hash of an empty string, so the two stay
// distinguishable in the row.
Text hash_of(const Text& text) {
    if (!text) return std::nullopt;
    return sha256_hex(*text);
}

// Counts characters, not bytes, so the log figure does not grow with multi-byte scripts.
uint64_t scalar_count(const Text& text) { return text ? utf8_char_count(*text) : 0; }

}  // namespace

Result<AttachmentExtractionStatus> extract_attachment(AppState& state, const UpdateAttachmentExtractionInput& in,
                                                      const CreateSourceNote& create_source_note) {
    const auto& x = in.extraction;

    // 1-2. Content and status.
    const Text manual_text = trimmed(in.text);
    // Summary, visible text, manual text and facts are trimmed before they count as content. A
    // visibleText that is given keeps the manual text out of its place, whatever the trim leaves
    // of it; the manual text still counts towards has_content.
    const Text summary = x_value(x, &StructuredAttachmentExtractionInput::summary);
    const Text visible_text = x && x->visibleText ? trimmed(x->visibleText) : manual_text;
    std::vector<std::string> facts;
    if (x && x->facts)
        for (const auto& fact : *x->facts)
            if (auto kept = trimmed(fact)) facts.push_back(std::move(*kept));
    const bool has_content = manual_text || summary || visible_text || !facts.empty();
    std::string status = status_of(in, has_content);
    const bool wants_note = in.createSourceNote.value_or(false);

    // 3. Start log.
    const Text given_source_kind = x_or(x, &StructuredAttachmentExtractionInput::sourceKind, in.sourceKind);
    // The log takes the length of the manual text and never the text itself.
    dev_log_write(LogLevel::Info, "attachment", "extraction_update_start",
                  {log_field("attachment_id", in.attachmentId), log_field_uint("text_chars", scalar_count(manual_text)),
                   log_field("source_kind", given_source_kind.value_or("")), log_field("status", status),
                   log_field("create_source_note", wants_note ? "true" : "false")});

    // 4. Configuration.
    HalvoConfig config = TRY(state.copy_config());
    const std::filesystem::path vault = resolve_in_dir(config.notesDir, state.app_data_dir);

    // 5. Attachment. From here to the commit the attachment's store files are this run's alone.
    auto found = TRY(state.with_db([&](sqlite3& db) { return get_attachment_row(db, in.attachmentId); }));
    if (!found) return Error("attachment not found: " + in.attachmentId);
    // The lock is keyed by the file hash, which has to come from the row; that is why the row is
    // read once before the lock and once under it. The optional lets the lock be dropped before
    // the source note step, while an early error return releases it through the destructor.
    std::optional<PortableAttachmentLock> store_lock;
    store_lock.emplace(found->file_hash);
    // Read again under the lock: a run that held it may have changed the row meanwhile.
    found = TRY(state.with_db([&](sqlite3& db) { return get_attachment_row(db, in.attachmentId); }));
    if (!found) return Error("attachment not found: " + in.attachmentId);
    const AttachmentRow r = *found;
    // Taken under the lock, so a later writer of this attachment always has the later time.
    const std::string now = format_rfc3339(std::chrono::system_clock::now());

    // 6. Derived labels.
    std::string source_kind;
    // Settled before the target kind, which is derived from it when the input names none.
    if (auto kind = trimmed(given_source_kind)) source_kind = *kind;
    else if (!trim_unicode_white_space(r.source_kind).empty()) source_kind = r.source_kind;
    else source_kind = "unknown";
    const std::string target_kind =
        x_value(x, &StructuredAttachmentExtractionInput::targetKind).value_or(target_kind_for(source_kind, r.mime_type));
    // The defaults form a chain. An image with no given source gets the vision source, and that
    // source in turn picks "vision_json"; a PDF gets "manual" for both. A given source also steers
    // the default strategy. All of these enter the extraction id, so changing a default gives
    // later runs new ids.
    const std::string extraction_source = x_value(x, &StructuredAttachmentExtractionInput::extractionSource)
                                              .value_or(starts_with(r.mime_type, "image/") ? "openrouter_vision" : "manual");
    const std::string strategy = x_value(x, &StructuredAttachmentExtractionInput::extractionStrategy)
                                     .value_or(extraction_source == "openrouter_vision" ? "vision_json" : "manual");
    const std::string version = x_value(x, &StructuredAttachmentExtractionInput::extractionVersion).value_or("v1");
    const std::string provider_kind = x_value(x, &StructuredAttachmentExtractionInput::providerKind).value_or("unknown");
    const Text provider_name = x_value(x, &StructuredAttachmentExtractionInput::providerName);
    const Text model_name = x_value(x, &StructuredAttachmentExtractionInput::modelName);
    const Text routing = x && x->providerRouting ? Text(json_value_text(*x->providerRouting)) : std::nullopt;
    const Text source_title = trimmed(x_or(x, &StructuredAttachmentExtractionInput::sourceTitle, in.sourceTitle));
    const Text document_date = x_value(x, &StructuredAttachmentExtractionInput::documentDate);

    // 7. Event dates and the daily note they fall on.
    ParsedEventDate date = resolve_event_date_fields(x);
    // Must run before the raw JSON, the retrieval text and the row are built, because all three
    // read the date with its daily note fields. An error here ends the run before anything is
    // written.
    TRY(state.with_db([&](sqlite3& db) { return link_related_daily_note(date, vault, db); }));

    // 8. The rest of the values, facts and raw JSON.
    const Text source_mime = trimmed(x_or(x, &StructuredAttachmentExtractionInput::sourceMime, r.mime_type));
    const Text related_page_id = x_value(x, &StructuredAttachmentExtractionInput::relatedPageId);
    const Text related_note_path = x_value(x, &StructuredAttachmentExtractionInput::relatedNotePath);
    Text source_note_page_id = x_value(x, &StructuredAttachmentExtractionInput::sourceNotePageId);
    if (!source_note_page_id) source_note_page_id = r.page_id;
    const Text error_message = x_value(x, &StructuredAttachmentExtractionInput::errorMessage);
    const std::string facts_json = json_value_text(nlohmann::json(facts));
    std::string raw_json;
    // A producer's own raw JSON is kept whole. Otherwise one is put together from the resolved
    // values, so it shows the normalised date and trimmed texts and not the input as sent.
    // nlohmann::json sorts object keys, so the order of the assignments below does not reach the
    // text.
    if (x && x->rawJson) {
        raw_json = json_value_text(*x->rawJson);
    } else {
        nlohmann::json raw = nlohmann::json::object();
        raw["sourceKind"] = source_kind;
        raw["sourceTitle"] = value_or_null<nlohmann::json>(source_title);
        raw["documentDate"] = value_or_null<nlohmann::json>(document_date);
        raw["eventDateRaw"] = value_or_null<nlohmann::json>(date.raw);
        raw["eventDate"] = value_or_null<nlohmann::json>(date.event_date);
        raw["eventDatePrecision"] = date.precision;
        raw["eventDateConfidence"] = date.confidence;
        raw["eventDateParseStatus"] = date.parse_status;
        raw["relatedDailyNoteDate"] = value_or_null<nlohmann::json>(date.related_daily_note_date);
        raw["relatedDailyNotePath"] = value_or_null<nlohmann::json>(date.related_daily_note_path);
        raw["relatedDailyNotePageId"] = value_or_null<nlohmann::json>(date.related_daily_note_page_id);
        raw["summary"] = value_or_null<nlohmann::json>(summary);
        raw["visibleText"] = value_or_null<nlohmann::json>(visible_text);
        raw["facts"] = facts;
        raw_json = json_value_text(raw);
    }

    // 9. Retrieval text.
    const std::string retrieval_text =
        build_retrieval_text({source_kind, source_title, document_date, date, summary, facts, visible_text});
    const std::string retrieval_hash = sha256_hex(retrieval_text);

    // 10. Extraction id from its lineage.
    const std::string lineage = in.attachmentId + '\x1F' + provider_kind + '\x1F' + provider_name.value_or("") + '\x1F' +
                                model_name.value_or("") + '\x1F' + version + '\x1F' + strategy + '\x1F' +
                                routing.value_or("") + '\x1F' + extraction_source;
    // The same attachment, provider, model, version, strategy, routing and source give the same
    // id, "ext_" plus 24 hex digits. Another model gives another id, so its extraction stands
    // beside the first. The \x1F between the parts keeps "ab" + "c" apart from "a" + "bc". Text,
    // dates and status stay out, otherwise a "processing" row and its later result would not meet.
    const std::string id = "ext_" + sha256_hex(lineage).substr(0, 24);

    // 11. The earlier row of this id.
    const auto earlier = TRY(state.with_db([&](sqlite3& db) { return read_extraction_by_id(db, id); }));

    // 12. The row.
    AttachmentExtractionRow row;
    row.id = id;
    row.attachment_id = in.attachmentId;
    row.provider_kind = provider_kind;
    row.provider_name = provider_name;
    row.model_name = model_name;
    row.extraction_version = version;
    row.target_kind = target_kind;
    row.extraction_source = extraction_source;
    row.source_kind = source_kind;
    row.source_title = source_title;
    row.document_date = document_date;
    row.event_date_raw = date.raw;
    row.event_date = date.event_date;
    row.event_date_precision = date.precision;
    row.event_date_confidence = date.confidence;
    row.event_date_parse_status = date.parse_status;
    row.related_daily_note_date = date.related_daily_note_date;
    row.related_daily_note_path = date.related_daily_note_path;
    row.related_daily_note_page_id = date.related_daily_note_page_id;
    row.summary = summary;
    row.visible_text = visible_text;
    row.facts_json = facts_json;
    row.raw_json = raw_json;
    row.retrieval_text = retrieval_text;
    row.retrieval_text_hash = retrieval_hash;
    row.visible_text_hash = hash_of(visible_text);
    row.summary_hash = hash_of(summary);
    row.facts_json_hash = sha256_hex(facts_json);
    row.provider_routing_json = routing;
    row.source_mime = source_mime;
    row.extraction_strategy = strategy;
    row.extraction_status = status;
    // Left empty when the producer gave no duration; an earlier row's duration is not carried
    // over.
    if (x && x->extractionDurationMs) row.extraction_duration_ms = static_cast<int64_t>(*x->extractionDurationMs);
    // Each move to "processing" counts as an attempt. A first "processing" gives 1, its
    // "completed" keeps 1, and the next "processing" gives 2. A result that arrives with no
    // earlier row counts as one attempt, and an earlier count of 0 is raised to 1.
    if (status == "processing") row.attempt_count = earlier ? earlier->attempt_count + 1 : 1;
    else row.attempt_count = earlier ? std::max<int64_t>(earlier->attempt_count, 1) : 1;
    row.error_message = error_message;
    row.source_note_page_id = source_note_page_id;
    row.related_page_id = related_page_id;
    row.related_note_path = related_note_path;
    row.created_at = earlier ? earlier->created_at : now;
    row.updated_at = now;
    // "processing" restarts the clock; a later result keeps the start it finds, so start and
    // completion describe the same attempt.
    if (status == "processing" || !earlier || !earlier->started_at) row.started_at = now;
    else row.started_at = earlier->started_at;
    // Stays empty for the other requested statuses. As the whole row is replaced, a rerun as
    // "processing" clears the earlier completion time, which also moves the row down when the
    // latest extraction is chosen.
    if (status == "completed") row.completed_at = now;

    // 13. Segments.
    std::vector<AttachmentSegmentRow> segments;
    if (status == "completed") {
        segments = build_extraction_segments(row, r, facts);
        // A completed extraction must leave something to search. Without segments it is stored as
        // failed, with this message in place of the producer's. The local status changes together
        // with the row because the steps below branch on it: the attachment then keeps its text
        // and old segments of this id are deleted.
        if (segments.empty()) {
            status = row.extraction_status = "failed";
            row.error_message = "extraction completed without normalized retrieval text or segments";
        }
    }

    // 14. Portable store.
    auto stored = TRY(load_portable_attachment_record(vault, r.file_hash));
    // The store's record is preferred because it may hold details the index row lacks; the row
    // serves when the store has no record yet.
    PortableAttachmentRecord record = stored ? stored->record : portable_record_from_row(r);
    std::vector<AttachmentSegment> store_segments = stored ? stored->segments : std::vector<AttachmentSegment>{};
    record.textSource = extraction_source;
    record.sourceKind = source_kind;
    // Without a title in this run, the title and other source metadata already in the record stay.
    if (source_title) {
        if (!record.sourceMetadata) record.sourceMetadata = AttachmentSourceMetadata{};
        record.sourceMetadata->title = source_title;
    }
    // Segments exist here just for a completed run. They replace the store's whole list, while the
    // index below drops those of this extraction id alone.
    if (!segments.empty()) {
        store_segments.clear();
        for (const auto& segment : segments) store_segments.push_back(store_segment_of(segment));
    }
    // Only a completed extraction says what the attachment reads; a status change without a result
    // (pending, processing, failed, cancelled) keeps the text it has, such as a book's own.
    const bool replaces_text = status == "completed";
    // The index row's text is consulted when the store has no record.
    const Text kept_text = stored ? stored->text : trimmed(r.extracted_text);
    const Text attachment_text = replaces_text ? Text(retrieval_text) : kept_text;
    // The store is written before the index, so an error here leaves the index untouched. The
    // record it returns, not the one passed in, feeds the index row, which keeps both in step.
    const PortableAttachmentRecord written = TRY(write_portable_attachment(vault, record, attachment_text, store_segments));

    // 15-16. Index row, segments and extraction row together.
    const AttachmentRow index_row = attachment_row_from_record(written, attachment_text);
    AttachmentExtractionStatus result = TRY(state.with_db([&](sqlite3& db) -> Result<AttachmentExtractionStatus> {
        // Filled inside the transaction, whose own result carries no value.
        AttachmentExtractionStatus answer;
        TRY(run_in_transaction(db, [&]() -> Result<void> {
            // In place: the attachment's import segments, other extractions and links stay.
            TRY(upsert_attachment_row(db, index_row));
            if (replaces_text) TRY(set_attachment_extracted_text(db, retrieval_text, in.attachmentId));
            // Old segments go before new ones are inserted, so a rerun does not double them.
            // "pending" and "processing" skip this: the previous result stays searchable until the
            // new one arrives.
            if (status == "failed" || status == "cancelled" || status == "completed") TRY(delete_extraction_segments(db, id));
            if (status == "completed")
                for (const auto& segment : segments) TRY(insert_attachment_segment(db, segment));
            TRY(upsert_extraction_row(db, row));
            // Comes after the inserts because it counts the segments in the table.
            answer = TRY(extraction_status_from_row(db, row));
            return {};
        }));
        return answer;
    }));
    // Has to happen before the note step, which could otherwise wait for a lock this run still
    // holds.
    store_lock.reset();

    // 17. Source note (it takes the attachment's locks itself).
    bool note_made = false;
    // With the default argument the function is empty and tests false. An error from the note step
    // is returned although the extraction is already committed.
    if (wants_note && status == "completed" && create_source_note) {
        auto page_id = TRY(create_source_note(state, in.attachmentId));
        note_made = true;
        if (page_id) {
            row.source_note_page_id = page_id;
            // Segments are built from the row, so a new source note page id means storing the row
            // and building its segments again. The result is replaced as well, so the caller sees
            // the new page id.
            result = TRY(state.with_db([&](sqlite3& db) -> Result<AttachmentExtractionStatus> {
                TRY(upsert_extraction_row(db, row));
                TRY(delete_extraction_segments(db, id));
                for (const auto& segment : build_extraction_segments(row, index_row, facts))
                    TRY(insert_attachment_segment(db, segment));
                return extraction_status_from_row(db, row);
            }));
        }
    }

    // 18. The extractions file always mirrors the latest extraction.
    {
        PortableAttachmentLock file_lock(r.file_hash);
        TRY(state.with_db([&](sqlite3& db) -> Result<void> {
            // The latest row is read back instead of using this run's, since another extraction
            // may rank higher. If this run is "processing" while another model's extraction is
            // completed, the completed one is mirrored.
            auto latest = TRY(read_latest_extraction(db, in.attachmentId));
            if (!latest) return {};
            // Read again because the source note step or another run may have rewritten the record
            // since the commit; writing the older copy would undo that.
            auto current = TRY(load_portable_attachment_record(vault, r.file_hash));
            TRY(write_extraction_records(vault, current ? current->record : written, *latest));
            return {};
        }));
    }

    // 19. Done log.
    dev_log_write(LogLevel::Info, "attachment", "extraction_update_done",
                  {log_field("attachment_id", in.attachmentId), log_field("extraction_id", id),
                   log_field("status", result.row.extraction_status),
                   log_field_int("segments", static_cast<int64_t>(result.segmentCount)),
                   log_field("file_hash", r.file_hash), log_field("create_source_note", note_made ? "true" : "false")});
    return result;
}

Result<std::optional<AttachmentExtractionStatus>> attachment_extraction_status(AppState& state,
                                                                               const std::string& attachment_id) {
    // Row and segment count are read in one database step, so the count belongs to the row it is
    // returned with.
    return state.with_db([&](sqlite3& db) -> Result<std::optional<AttachmentExtractionStatus>> {
        auto latest = TRY(read_latest_extraction(db, attachment_id));
        if (!latest) return std::optional<AttachmentExtractionStatus>{};
        return std::optional<AttachmentExtractionStatus>(TRY(extraction_status_from_row(db, *latest)));
    });
}

}  // namespace halvo
