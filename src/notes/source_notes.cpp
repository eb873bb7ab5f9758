/*
 * Builds the Markdown body and front matter of a source note and hands them to the note writer.
 * write_source_note takes one clock reading and one normalised kind and uses both in the body and
 * in the extra front matter, so the two places agree. It then passes everything to write_note_file
 * and returns that answer unchanged. The formatting functions keep no state and touch no files.
 */
#include "notes/source_notes.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/text_replace.h"
#include "core/text_trim.h"
#include "core/utf8.h"
#include "notes/notes_clock.h"
#include "notes/unicode_text.h"

namespace halvo {

namespace {

// Judges by the last path segment alone, in any ASCII case: "a/Shot.PNG" is an image, while ".png"
// is not, since a name whose only dot comes first has no extension. Dots in folder names do not
// count.
bool is_image(std::string_view path) {
    size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext = ascii_lower(name.substr(dot + 1));
    return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp";
}

// Square brackets could end the Markdown link text early, so they become round ones:
// "img/a[1].png" gives "a(1).png". A path ending in "/" is used whole, because its last segment
// would be empty.
std::string asset_label(std::string_view path) {
    size_t slash = path.find_last_of('/');
    std::string label(slash == std::string_view::npos || slash + 1 == path.size() ? path : path.substr(slash + 1));
    std::replace(label.begin(), label.end(), '[', '(');
    std::replace(label.begin(), label.end(), ']', ')');
    return label;
}

}  // namespace

std::string source_kind_text(std::string_view kind) { return to_lower_unicode(trim_white_space(kind)); }

std::string format_source_note_body(std::string_view kind, const std::optional<std::string>& url,
                                    const std::optional<std::string>& asset_path, std::string_view captured_at,
                                    std::string_view content) {
    std::vector<std::string> lines{"## Source", fmt::format("- Kind: {}", source_kind_text(kind))};
    if (auto u = trimmed_unless_blank(url)) lines.push_back(fmt::format("- URL: {}", *u));
    if (auto asset = trimmed_unless_blank(asset_path)) {
        std::string label = asset_label(*asset);
        lines.push_back(fmt::format("- Asset: [{}]({})", label, *asset));
        if (is_image(*asset)) {
            // The empty line ends the list, so the embed becomes its own paragraph instead of
            // running on in the asset item.
            lines.emplace_back();
            lines.push_back(fmt::format("![{}]({})", label, *asset));
        }
    }
    lines.push_back(fmt::format("- Captured: {}", captured_at));
    lines.emplace_back();
    lines.emplace_back("## Content");
    lines.emplace_back();
    lines.emplace_back(trim_white_space(content));
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string truncate_title(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    size_t count = 0;
    size_t offset = 0;
    size_t cut = trimmed.size();
    for_each_scalar(trimmed, [&](char32_t, std::string_view bytes) {
        // When the 141st character arrives, count is 140 and offset is the byte length of the
        // first 140, which makes the cut fall between characters. 141 ASCII letters give 140 plus
        // "..."; exactly 140 come back whole.
        if (count == 140) cut = std::min(cut, offset);
        ++count;
        // An invalid byte is reported as U+FFFD but stands for one byte of the text.
        const bool inside = bytes.data() >= trimmed.data() && bytes.data() < trimmed.data() + trimmed.size();
        offset += inside ? bytes.size() : 1;
    });
    if (count <= 140) return std::string(trimmed);
    return fmt::format("{}...", trimmed.substr(0, cut));
}

Result<NotePage> write_source_note(AppState& state, CreateSourceNoteInput input) {
    std::vector<std::string> tags;
    if (input.tags)
        for (const auto& tag : *input.tags)
            if (std::string_view t = trim_white_space(tag); !t.empty()) tags.emplace_back(t);
    const std::string captured_at = format_rfc3339(notes_now());
    const std::string kind = source_kind_text(input.sourceKind);
    // Only "\r\n" pairs are changed; a lone "\r" in the content stays.
    const std::string content = replace_all(input.content, "\r\n", "\n");
    NoteWrite write;
    write.body = format_source_note_body(kind, input.sourceUrl, input.sourceAssetPath, captured_at, content);
    write.extra = nlohmann::json::object();
    write.extra["source_kind"] = kind;
    write.extra["captured_at"] = captured_at;
    if (auto url = trimmed_unless_blank(input.sourceUrl)) write.extra["source_url"] = *url;
    if (auto asset = trimmed_unless_blank(input.sourceAssetPath)) write.extra["source_asset_path"] = *asset;
    // The title is moved out of the by-value input, so nothing after this line may read it.
    write.title = std::move(input.title);
    write.page_type = "source";
    write.tags = std::move(tags);
    return write_note_file(state, std::move(write));
}

}  // namespace halvo
