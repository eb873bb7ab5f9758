#include "attachment_import/attachment_import.h"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "attachment_import/asset_copy.h"
#include "attachment_import/attachment_source_note.h"
#include "attachment_import/import_paths.h"
#include "attachment_store/portable_store.h"
#include "attachments/attachment_rows.h"
#include "attachments/text_extraction.h"
#include "config/resolve_in_dir.h"
#include "core/freed_memory.h"
#include "core/json_reader.h"
#include "core/text_trim.h"
#include "core/time_format.h"
#include "dev_log/dev_log.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// A source whose content differs at every try is being written to; give up rather than loop.
constexpr int k_hash_attempts = 4;

// What one import source is, fixed before any lock is taken.
struct ImportSource {
    fs::path path;
    std::string original_name;
    std::string mime;
};

// The attachment as the import leaves it in the store.
struct StoredAttachment {
    PortableAttachmentRecord record;
    std::optional<std::string> text;
    std::vector<AttachmentSegment> segments;
    bool duplicate = false;
    std::optional<std::string> new_text;  // case C: the extraction's text, untrimmed
};

// One pass of the store step under the hash's lock: the content to write, none to leave the store
// as it is. `pending` is a copy made by an earlier pass
// (or this one) whose content hash decides which attachment it belongs to; `retry_hash` is set
// when a copy made here turned out to hold other content than `hash` named.
class StorePass {
public:
    StorePass(AppState& state, const fs::path& vault, const ImportSource& source, std::string hash,
              std::optional<PendingAssetCopy>& pending)
        : m_state(state), m_vault(vault), m_source(source), m_hash(std::move(hash)), m_pending(pending) {}

    Result<std::optional<PortableAttachmentContent>> operator()(std::optional<LoadedPortableAttachment> current) {
        if (current) return stored_entry(std::move(*current));
        auto row = TRY(m_state.with_db([&](sqlite3& db) { return find_attachment_by_hash(db, m_hash); }));
        if (row) return index_row(*row);
        return new_content();
    }

    StoredAttachment result;
    std::optional<std::string> retry_hash;

private:
    bool exists_in_vault(std::string_view relative) const {
        std::error_code ec;
        return fs::exists(m_vault / fs::path(std::string(relative)), ec);
    }

    // The copy of exactly this content, placed under its dated name; none when the bytes copied
    // now are another content's (then the caller tries again with their hash).
    Result<std::optional<AssetCopy>> place_copy() {
        if (!m_pending || m_pending->file_hash() != m_hash) {
            if (!m_pending) m_pending = TRY(copy_to_assets(m_source.path, m_vault));
            if (m_pending->file_hash() != m_hash) {
                retry_hash = m_pending->file_hash();
                return std::optional<AssetCopy>();
            }
        }
        AssetCopy placed = TRY(m_pending->place(m_source.path));
        m_size = m_pending->size();
        m_pending.reset();
        return std::optional<AssetCopy>(std::move(placed));
    }

    Result<std::optional<PortableAttachmentContent>> write(PortableAttachmentRecord record) {
        result.record = record;
        return std::optional<PortableAttachmentContent>(
            PortableAttachmentContent{std::move(record), result.text, result.segments});
    }

    // Case A: the store knows the content; a missing copy is made again.
    Result<std::optional<PortableAttachmentContent>> stored_entry(LoadedPortableAttachment loaded) {
        result.duplicate = true;
        result.text = std::move(loaded.text);
        result.segments = std::move(loaded.segments);
        result.record = std::move(loaded.record);
        if (exists_in_vault(result.record.relativePath)) return std::nullopt;
        auto copy = TRY(place_copy());
        if (!copy) return std::nullopt;
        auto extraction = extract_attachment_text(copy->absolute, m_source.mime);
        PortableAttachmentRecord record = result.record;
        record.relativePath = copy->relative;
        record.originalName = m_source.original_name;
        record.mimeType = m_source.mime;
        record.fileSize = m_size;
        if (!result.text && extraction) result.text = extraction->text;
        if (result.segments.empty() && extraction) result.segments = extraction->segments;
        if (trim_white_space(record.id).empty()) record.id = attachment_id_from_hash(m_hash);
        if (record.textSource == "none" && result.text) record.textSource = text_source_for_mime(m_source.mime, true);
        record.sourceKind = source_kind_for_import(m_source.mime, extraction);
        record.sourceMetadata = extraction ? extraction->metadata : std::nullopt;
        return write(std::move(record));
    }

    // Case B: only the index knows the content; its record is rebuilt from the row.
    Result<std::optional<PortableAttachmentContent>> index_row(const AttachmentRow& row) {
        result.duplicate = true;
        if (exists_in_vault(row.file_path)) {
            auto extraction = extract_attachment_text(m_vault / fs::path(row.file_path), row.mime_type);
            result.text = row.extracted_text;
            if (extraction) result.segments = extraction->segments;
            return write(portable_record_from_row(row));
        }
        auto copy = TRY(place_copy());
        if (!copy) return std::nullopt;
        auto extraction = extract_attachment_text(copy->absolute, m_source.mime);
        result.text = row.extracted_text ? row.extracted_text : extraction ? std::optional(extraction->text) : std::nullopt;
        if (extraction) result.segments = extraction->segments;
        PortableAttachmentRecord record;
        record.id = row.id;
        record.createdAt = row.created_at;
        record.pageId = row.page_id;
        record.fileHash = m_hash;
        record.originalName = m_source.original_name;
        record.mimeType = m_source.mime;
        record.fileSize = m_size;
        record.relativePath = copy->relative;
        record.textSource = text_source_for_mime(m_source.mime, result.text.has_value());
        if (extraction) record.sourceKind = extraction->sourceKind;
        else record.sourceKind = row.mime_type.starts_with("image/") ? "image" : row.source_kind;
        if (extraction && extraction->metadata) {
            record.sourceMetadata = extraction->metadata;
        } else if (row.source_title || row.source_author) {
            record.sourceMetadata = AttachmentSourceMetadata{row.source_title, row.source_author, std::nullopt};
        }
        return write(std::move(record));
    }

    // Case C: new content.
    Result<std::optional<PortableAttachmentContent>> new_content() {
        auto copy = TRY(place_copy());
        if (!copy) return std::nullopt;
        auto extraction = extract_attachment_text(copy->absolute, m_source.mime);
        PortableAttachmentRecord record;
        record.id = attachment_id_from_hash(m_hash);
        record.fileHash = m_hash;
        record.relativePath = copy->relative;
        record.originalName = m_source.original_name;
        record.mimeType = m_source.mime;
        record.fileSize = m_size;
        record.createdAt = format_rfc3339(std::chrono::system_clock::now());
        record.textSource = text_source_for_mime(m_source.mime, extraction.has_value());
        record.sourceKind = source_kind_for_import(m_source.mime, extraction);
        if (extraction) {
            record.sourceMetadata = extraction->metadata;
            result.text = extraction->text;
            result.new_text = extraction->text;
            result.segments = extraction->segments;
        }
        return write(std::move(record));
    }

    AppState& m_state;
    const fs::path& m_vault;
    const ImportSource& m_source;
    std::string m_hash;
    std::optional<PendingAssetCopy>& m_pending;
    uint64_t m_size = 0;
};

Result<void> write_index_rows(sqlite3& db, const PortableAttachmentRecord& record,
                              const std::optional<std::string>& text, const std::vector<AttachmentSegment>& segments) {
    return in_attachment_transaction(db, [&]() -> Result<void> {
        TRY(upsert_attachment_row(db, attachment_row_from_record(record, text)));
        TRY(delete_attachment_segments(db, record.id));
        for (const auto& segment : segments)
            TRY(insert_attachment_segment(db, segment_row_from_segment(record.id, record.sourceKind, segment)));
        return {};
    });
}

// Lookup, copy, extraction, store write and rows under the hash's lock: equal imports take turns,
// and a row is never written from a record older than one another import already indexed. The
// database lock is taken inside, for the lookup and for the rows only.
Result<StoredAttachment> store_attachment(AppState& state, const fs::path& vault, const ImportSource& source,
                                          std::string hash) {
    std::optional<PendingAssetCopy> pending;
    for (int attempt = 0; attempt < k_hash_attempts; ++attempt) {
        PortableAttachmentLock lock(hash);
        auto current = TRY(load_portable_attachment_record(vault, hash));
        StorePass pass(state, vault, source, hash, pending);
        auto content = TRY(pass(std::move(current)));
        if (pass.retry_hash) {
            hash = *pass.retry_hash;
            continue;
        }
        if (content)
            pass.result.record = TRY(write_portable_attachment(vault, content->record, content->text, content->segments));
        StoredAttachment& stored = pass.result;
        TRY(state.with_db([&](sqlite3& db) { return write_index_rows(db, stored.record, stored.text, stored.segments); }));
        return std::move(pass.result);
    }
    return Error(fmt::format("{} kept changing while it was imported", source.path.string()));
}

ImportedAttachment reply_of(const StoredAttachment& stored) {
    const PortableAttachmentRecord& r = stored.record;
    ImportedAttachment reply;
    reply.id = r.id;
    reply.relativePath = r.relativePath;
    reply.originalName = r.originalName;
    reply.mimeType = r.mimeType;
    reply.fileSize = r.fileSize;
    reply.extractedText = stored.duplicate ? trimmed_unless_blank(stored.text) : stored.new_text;
    reply.sourceKind = r.sourceKind;
    if (r.sourceMetadata) reply.sourceTitle = r.sourceMetadata->title;
    reply.isDuplicate = stored.duplicate;
    return reply;
}

Result<ImportSource> inspect_source(std::string_view input_path) {
    ImportSource source;
    source.path = normalize_import_path(input_path);
    const std::string shown = source.path.string();
    dev_log_write(LogLevel::Info, "attachment", "import_path_start",
                  {log_field_str("input_path", input_path), dev_log_path_field("source_path", source.path)});
    struct stat info {};
    if (::stat(source.path.c_str(), &info) != 0) {
        dev_log_write(LogLevel::Error, "attachment", "import_path_missing",
                      {log_field_str("input_path", input_path), dev_log_path_field("source_path", source.path)});
        return Error(fmt::format("No such file: {} (picker value: {})", shown, input_path));
    }
    // Reading a FIFO or a device would wait for a writer that may never come.
    if (!S_ISREG(info.st_mode)) return Error(fmt::format("Not a regular file: {}", shown));
    source.original_name = import_file_name(source.path);
    source.mime = mime_type_for_path(source.path);
    if (!is_importable_mime(source.mime)) return Error(fmt::format("Unsupported file type: {}", source.mime));
    return source;
}

}  // namespace

nlohmann::ordered_json to_json(const ImportedAttachment& a) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = a.id;
    out["relativePath"] = a.relativePath;
    out["originalName"] = a.originalName;
    out["mimeType"] = a.mimeType;
    out["fileSize"] = a.fileSize;
    out["extractedText"] = value_or_null(a.extractedText);
    out["sourceKind"] = a.sourceKind;
    out["sourceTitle"] = value_or_null(a.sourceTitle);
    out["sourcePageId"] = value_or_null(a.sourcePageId);
    out["sourceNoteTitle"] = value_or_null(a.sourceNoteTitle);
    out["isDuplicate"] = a.isDuplicate;
    out["optimizedRelativePath"] = value_or_null(a.optimizedRelativePath);
    out["optimizedAbsolutePath"] = value_or_null(a.optimizedAbsolutePath);
    out["optimizedMimeType"] = value_or_null(a.optimizedMimeType);
    out["optimizedBytes"] = value_or_null(a.optimizedBytes);
    out["optimizedWidth"] = value_or_null(a.optimizedWidth);
    out["optimizedHeight"] = value_or_null(a.optimizedHeight);
    out["optimizedHash"] = value_or_null(a.optimizedHash);
    out["imageOptimizationStatus"] = value_or_null(a.imageOptimizationStatus);
    return out;
}

namespace {

Result<ImportedAttachment> import_file(AppState& state, std::string_view input_path) {
    HalvoConfig config = TRY(state.copy_config());
    const fs::path vault = resolve_in_dir(config.notesDir, state.app_data_dir);
    const ImportSource source = TRY(inspect_source(input_path));
    auto hashed = hash_file_sha256(source.path);
    if (!hashed.ok()) return Error(fmt::format("hashing {}: {}", source.path.string(), hashed.error().message()));
    run_import_copy_hook(source.path);

    StoredAttachment stored = TRY(store_attachment(state, vault, source, hashed.release_value()));
    // The derivative changes only the record, not the rows, and takes the hash's lock itself.
    stored.record = apply_import_image_derivative(config.imageOptimization.enabled, vault, stored.record, stored.text,
                                                  stored.segments);
    ImportedAttachment reply = reply_of(stored);
    fill_imported_image_fields(vault, stored.record, reply);

    auto note = create_attachment_source_note(state, stored.record.id);
    if (!note.ok())
        return Error(fmt::format("creating attachment source note for {}: {}", source.original_name,
                                 note.error().message()));
    if (const auto& page = note.value()) {
        reply.sourcePageId = page->pageId;
        reply.sourceNoteTitle = page->title;
    }
    return reply;
}

}  // namespace

Result<ImportedAttachment> import_attachment_file(AppState& state, std::string_view input_path) {
    auto imported = import_file(state, input_path);
    // A document's text and segments, its copy and its extraction are all freed by now.
    release_freed_memory();
    return imported;
}

}  // namespace halvo
