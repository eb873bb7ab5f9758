// Source notes: notes of type "source" recording where content came from (a web page, a capture,
// an attachment, pasted text), written through the note writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "notes/note_writer.h"

namespace halvo {

struct CreateSourceNoteInput {
    std::string title;
    std::string sourceKind;
    std::optional<std::string> sourceUrl;
    std::optional<std::string> sourceAssetPath;  // vault-relative
    std::string content;
    std::optional<std::vector<std::string>> tags;
};

// The kind as stored: trimmed and lower-cased.
std::string source_kind_text(std::string_view kind);

// Writes a new source note (front matter "source_kind", "captured_at" now in UTC, "source_url" and
// "source_asset_path" when not blank) and answers its page. Errors: the note writer's.
Result<NotePage> write_source_note(AppState& state, CreateSourceNoteInput input);

// The body of a source note: the "## Source" section (kind, URL, asset link and, for an image,
// its embed, capture time), then "## Content" and the trimmed content. No final line break.
std::string format_source_note_body(std::string_view kind, const std::optional<std::string>& url,
                                    const std::optional<std::string>& asset_path, std::string_view captured_at,
                                    std::string_view content);

// The text trimmed; beyond 140 characters its first 140 followed by "...".
std::string truncate_title(std::string_view text);

}  // namespace halvo
