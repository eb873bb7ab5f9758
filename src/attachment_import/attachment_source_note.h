// The source note of a document-like attachment: a note of type "source" that says what the file
// is, previews its text and links to the stored copy, so the attachment shows among the notes and
// in note search. Images of no document kind get none.
//
// Locks: the configuration and database locks are each taken only for their step and never
// together; the note itself is written by the note writer, which takes its own. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "attachments/attachment_rows.h"
#include "core/result.h"
#include "notes/note_writer.h"

namespace halvo {

// Whether the attachment gets a source note: text, CSV, PDF, JSON and EPUB files; the kinds
// "receipt", "screenshot", "document_image" and "ebook"; and the kind "document" of anything but
// an image.
bool needs_source_note(const AttachmentRow& row);

// The note kind of a `source_kind` ("ebook", "receipt", "screenshot", "document_image", else
// "document") and its label for the "Type:" line ("document image" for "document_image").
std::string source_note_kind(std::string_view source_kind);
std::string source_note_kind_label(std::string_view source_kind);

// The note's title: the trimmed source title, else the stem of the original name with '-' and '_'
// as blanks, else the original name.
std::string source_note_title(const AttachmentRow& row);

// The content under "## Content": file, type, the indexing line, the author when known and a
// preview of the first 1200 characters of the text ("…" when cut).
std::string source_note_content(const AttachmentRow& row);

// Makes sure the attachment of `attachment_id` has its source note: none when it needs none; the
// note named by its row when that still loads (nothing else changes); otherwise writes the note
// (keeping the row's page id when it has one) and records it: the row's `page_id`, a note link,
// and the portable record's `pageId` and `linkedNotePaths` (added to, never replaced).
// Errors: "database not initialized"; "attachment not found: {id}"; the database's, the note
// writer's and the store's texts (the note stays written when a later step fails). Concurrent
// calls for one attachment take turns. Must not be called holding the attachment's hash lock.
Result<std::optional<NotePage>> create_attachment_source_note(AppState& state, std::string_view attachment_id);

}  // namespace halvo
