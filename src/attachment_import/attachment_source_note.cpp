/*
 * Gives a document-like attachment a note of its own, reusing the one its row already names when
 * that still loads. The creating function decides from the row, composes the title and body
 * through the small text helpers and hands them to the note writer. Recording comes last because
 * it needs the page id and path that the writer returns; it goes to the portable record first and
 * then to the database.
 */
#include "attachment_import/attachment_source_note.h"

#include <fmt/format.h>

#include "attachment_store/portable_store.h"
#include "config/resolve_in_dir.h"
#include "core/text_trim.h"
#include "core/utf8.h"
#include "notes/source_notes.h"
#include "runs/run_helpers.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

constexpr size_t k_preview_characters = 1200;

// A path without '/' is its own last part, so "a.pdf" comes back unchanged and "assets/a.pdf"
// gives "a.pdf". The fallback serves only a last part that is not valid UTF-8.
std::string final_component(std::string_view path, std::string_view fallback) {
    const size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!is_valid_utf8(name)) return std::string(fallback);
    return std::string(name);
}

// Records the written note on the portable record (under its hash lock), then on the row and the
// links (under the database lock, in one transaction). Both only add: links made by earlier runs
// stay when a deleted note is written again.
Result<void> record_source_note(AppState& state, const fs::path& vault, const AttachmentRow& row,
                                const NotePage& note) {
    TRY(update_portable_attachment(
        vault, row.file_hash,
        [&](std::optional<LoadedPortableAttachment> current) -> Result<std::optional<PortableAttachmentContent>> {
            // An attachment with no portable record gets none made here; the database step below
            // still runs.
            if (!current) return std::nullopt;
            // Text and segments are carried over because the content handed back holds all three
            // parts; left out, they would reach the store empty.
            PortableAttachmentContent content{std::move(current->record), std::move(current->text),
                                              std::move(current->segments)};
            content.record.pageId = note.pageId;
            content.record.linkedNotePaths.push_back(note.filePath);
            content.record.linkedNotePaths = normalize_linked_note_paths(content.record.linkedNotePaths);
            return content;
        }));
    return state.with_db([&](sqlite3& db) -> Result<void> {
        return in_attachment_transaction(db, [&]() -> Result<void> {
            TRY(set_attachment_page_id(db, row.id, note.pageId));
            return add_attachment_note_links(db, row.id, {note.filePath});
        });
    });
}

}  // namespace

bool needs_source_note(const AttachmentRow& row) {
    const std::string& mime = row.mime_type;
    const std::string& kind = row.source_kind;
    if (mime == "text/csv" || mime == "text/plain" || mime == "application/pdf" || mime == "application/json" ||
        mime == "application/epub+zip")
        return true;
    if (kind == "receipt" || kind == "screenshot" || kind == "document_image" || kind == "ebook") return true;
    // Reached by types not named above: "text/markdown" of kind "document" passes, while
    // "image/png" of the same kind does not, nor does a picture of kind "image".
    return kind == "document" && !mime.starts_with("image/");
}

std::string source_note_kind(std::string_view source_kind) {
    if (source_kind == "ebook" || source_kind == "receipt" || source_kind == "screenshot" ||
        source_kind == "document_image")
        return std::string(source_kind);
    return "document";
}

std::string source_note_kind_label(std::string_view source_kind) {
    // Only the label loses the underscore; the note's `source_kind` field takes its value from
    // source_note_kind and keeps it.
    if (source_kind == "document_image") return "document image";
    return source_note_kind(source_kind);
}

std::string source_note_title(const AttachmentRow& row) {
    if (auto title = trimmed_unless_blank(row.source_title)) return *title;
    // "tax_return-2.pdf" gives "tax return 2". A name such as "__.pdf" leaves only blanks, which
    // trim to nothing, so the original name is used with its extension.
    std::string stem = fs::path(row.original_name).stem().native();
    for (char& c : stem)
        if (c == '-' || c == '_') c = ' ';
    std::string_view trimmed = trim_white_space(stem);
    if (!trimmed.empty()) return std::string(trimmed);
    return row.original_name;
}

std::string source_note_content(const AttachmentRow& row) {
    std::string content = fmt::format("Imported file: `{}`\nType: {}\nThis source is indexed for search and AI "
                                      "retrieval in Halvo.",
                                      final_component(row.file_path, row.original_name),
                                      source_note_kind_label(row.source_kind));
    // A blank author or text adds no line, so the content of a file without extracted text ends
    // before the "Preview:" heading.
    if (auto author = trimmed_unless_blank(row.source_author)) content += "\nAuthor: " + *author;
    if (auto text = trimmed_unless_blank(row.extracted_text))
        content += "\n\nPreview:\n" + truncate_chars(*text, k_preview_characters);
    return content;
}

Result<std::optional<NotePage>> create_attachment_source_note(AppState& state, std::string_view attachment_id) {
    HalvoConfig config = TRY(state.copy_config());
    const fs::path vault = resolve_in_dir(config.notesDir, state.app_data_dir);
    // One writer per attachment's note at a time, so two imports of the same file cannot both
    // find no note and write one each. The key cannot be a file hash, so it never blocks one.
    PortableAttachmentLock one_note_writer("source-note " + std::string(attachment_id));
    // Read after the note lock is taken, so a call that had to wait sees the page id recorded by
    // the call before it. Read earlier, the row would still lack the id and a second note would be
    // written.
    auto found = TRY(state.with_db([&](sqlite3& db) { return get_attachment_row(db, attachment_id); }));
    if (!found) return Error(fmt::format("attachment not found: {}", attachment_id));
    const AttachmentRow& row = *found;
    // Needing no note counts as success: callers tell it from a failure by the empty optional.
    if (!needs_source_note(row)) return std::optional<NotePage>();
    // When the named note does not load, whatever the reason, the error is dropped and the code
    // goes on to write the note again.
    if (row.page_id) {
        auto existing = load_note_page(state, *row.page_id);
        if (existing.ok()) return std::optional<NotePage>(existing.release_value());
    }

    const std::string kind = source_note_kind(row.source_kind);
    NoteWrite write;
    write.title = source_note_title(row);
    write.page_type = "source";
    write.body = format_source_note_body(kind, std::nullopt, row.file_path, row.created_at, source_note_content(row));
    write.extra = nlohmann::json::object();
    write.extra["source_kind"] = kind;
    write.extra["captured_at"] = row.created_at;
    write.extra["source_asset_path"] = row.file_path;
    // Passes on the id of a note that no longer loads, so that the new one takes its place. A row
    // without an id leaves the choice to the note writer, which is why recording uses the id of
    // the returned note and not the row's.
    write.new_page_id = row.page_id;
    NotePage note = TRY(write_note_file(state, std::move(write)));
    TRY(record_source_note(state, vault, row, note));
    return std::optional<NotePage>(std::move(note));
}

}  // namespace halvo
