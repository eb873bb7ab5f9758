#include "notes/note_file_names.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text_trim.h"
#include "core/utf8.h"
#include "notes/unicode_text.h"

namespace halvo {

namespace {

constexpr std::string_view k_forbidden_characters = "/\\:*?\"<>|";
constexpr std::string_view k_markdown_suffix = ".md";

bool is_dropped_byte(char c) {
    // Control characters would end up in names that shells and other tools mangle; NUL cannot be
    // part of a Linux file name at all.
    return static_cast<unsigned char>(c) < 0x20 || k_forbidden_characters.find(c) != std::string_view::npos;
}

}  // namespace

bool is_daily_note_kind(std::string_view page_type) {
    const std::string_view trimmed = trim_white_space(page_type);
    return std::find(DAILY_NOTE_KINDS.begin(), DAILY_NOTE_KINDS.end(), trimmed) != DAILY_NOTE_KINDS.end();
}

std::string sanitize_file_name(std::string_view title) {
    // Lower-casing yields valid UTF-8, in which the bytes below 0x80 are always whole characters,
    // so the byte-wise pass below never splits a sequence.
    const std::string lowered = to_lower_unicode(trim_white_space(title));
    std::string stem;
    stem.reserve(lowered.size());
    for (char c : lowered) {
        if (c == ' ') {
            stem += '-';
        } else if (!is_dropped_byte(c)) {
            stem += c;
        }
    }
    // A leading "." would hide the note from file managers and from the vault walks of other
    // editors, and ".." alone names the folder above.
    stem.erase(0, stem.find_first_not_of('.'));
    if (stem.empty()) return "untitled";
    return std::string(utf8_prefix(stem, k_max_file_name_bytes - k_markdown_suffix.size()));
}

std::string unique_file_name(std::string_view name, unsigned attempt) {
    if (attempt == 0) return std::string(name);
    const size_t dot = name.rfind('.');
    const bool has_dot = dot != std::string_view::npos && dot > 0;
    std::string_view stem = has_dot ? name.substr(0, dot) : name;
    std::string_view extension = has_dot ? name.substr(dot + 1) : std::string_view();
    if (stem.empty()) stem = "note";
    if (extension.empty()) extension = "md";
    return fit_file_name(stem, fmt::format("-{}.{}", attempt + 1, extension));
}

std::optional<std::filesystem::path> note_page_folder(std::optional<std::string_view> page_type) {
    if (!page_type || trim_white_space(*page_type).empty()) return std::filesystem::path("notes");
    const std::string lowered = to_lower_unicode(trim_white_space(*page_type));
    const std::string_view kind = trim_white_space(lowered);
    if (std::find(DAILY_NOTE_KINDS.begin(), DAILY_NOTE_KINDS.end(), kind) != DAILY_NOTE_KINDS.end()) {
        return std::nullopt;
    }
    if (kind == "tasks") return std::filesystem::path();
    return std::filesystem::path("notes") / sanitize_file_name(kind);
}

}  // namespace halvo
