/*
 * Turns text and paths into calendar dates and dates back into paths. Reading goes through one
 * strict parser that takes a pattern; the folder a note lies in picks the pattern, and a typed
 * daily note may also be dated by its front matter or title. The paths built for each layout are
 * the shapes that path_date recognises, so the two sides must change together.
 */
#include "notes/daily_note_dates.h"

#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "core/text_trim.h"
#include "notes/note_file_names.h"
#include "notes/unicode_text.h"
#include "sync/path_text.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

std::optional<CalendarDate> read_date(std::string_view text, const char* pattern) {
    std::istringstream in{std::string(text)};
    CalendarDate parsed{};
    in >> date::parse(pattern, parsed);
    // The whole text must be one real date: "2024-05-17x" fails on the character left over, and
    // 2024-02-30 is no calendar day. fail() is asked before peek(), because peeking a stream
    // already at its end can itself set the fail bit.
    if (in.fail() || in.peek() != std::char_traits<char>::eof() || !parsed.ok()) return std::nullopt;
    return parsed;
}

std::optional<CalendarDate> read_iso_date(std::string_view text) {
    return read_date(trim_white_space(text), "%Y-%m-%d");
}

// The path's components as text, leaving out those that are not valid UTF-8.
std::vector<std::string> text_components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        // Dropping "." makes "./2024-05-17.md" count as one component, so it is still seen as a
        // file at the root.
        if (part.empty() || part == ".") continue;
        if (is_valid_utf8(part.native())) parts.push_back(part.native());
    }
    return parts;
}

std::optional<CalendarDate> path_date(const fs::path& relative_path) {
    // Kept in a named string because the trimmed view below points into it. The extension plays no
    // part in the date.
    const std::string stem_bytes = relative_path.filename().stem().native();
    if (!is_valid_utf8(stem_bytes)) return std::nullopt;
    const std::string_view stem = trim_white_space(stem_bytes);
    const std::vector<std::string> parts = text_components(relative_path);

    if (parts.size() == 1) return read_date(stem, "%Y-%m-%d");
    if (parts.size() == 2 && parts[0] == "journals") {
        if (auto journal = read_date(stem, "%Y_%m_%d")) return journal;
        return read_date(stem, "%Y-%m-%d");
    }
    // daily/2024/05/2024-05-17.md gives its date. daily/2024/5/2024-05-17.md gives none, since the
    // month folder must have two characters.
    if (parts.size() == 4 && parts[0] == "daily" && count_characters(parts[1]) == 4 &&
        count_characters(parts[2]) == 2) {
        const auto dated = read_date(stem, "%Y-%m-%d");
        // A daily note filed under another month is not trusted.
        if (dated && date::format("%Y", *dated) == parts[1] && date::format("%m", *dated) == parts[2]) {
            return dated;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<CalendarDate> parse_daily_note_date(std::string_view text) {
    if (auto parsed = read_iso_date(text)) return *parsed;
    return Error(fmt::format("invalid daily note date: {}", text));
}

std::string format_iso_date(const CalendarDate& date) { return date::format("%Y-%m-%d", date); }

fs::path managed_daily_note_path(const CalendarDate& date) {
    return fs::path("daily") / date::format("%Y", date) / date::format("%m", date) /
           fmt::format("{}.md", format_iso_date(date));
}

fs::path daily_note_path(const CalendarDate& date, DailyNoteFormat format) {
    switch (format) {
    case DailyNoteFormat::Halvo: return managed_daily_note_path(date);
    case DailyNoteFormat::Logseq:
        return fs::path("journals") / fmt::format("{}.md", date::format("%Y_%m_%d", date));
    // Both leave the switch for the dated file at the root.
    case DailyNoteFormat::Obsidian:
    case DailyNoteFormat::Auto: break;
    }
    return fs::path(fmt::format("{}.md", format_iso_date(date)));
}

std::optional<CalendarDate> daily_date_of_note(std::optional<std::string_view> page_type,
                                               std::string_view title, const fs::path& relative_path,
                                               std::optional<std::string_view> front_matter_date) {
    // A type of only blanks counts as no type, so such a note is still dated by its path.
    const bool typed = page_type && !trim_white_space(*page_type).empty();
    if (typed && !is_daily_note_kind(*page_type)) return std::nullopt;

    const auto by_path = path_date(relative_path);
    if (!typed) return by_path;
    if (front_matter_date) {
        // An unreadable date does not end the search: "tomorrow" on journals/2024_05_17.md still
        // yields 2024-05-17 from the path.
        if (auto by_front_matter = read_iso_date(*front_matter_date)) return by_front_matter;
    }
    if (by_path) return by_path;
    return read_iso_date(title);
}

}  // namespace halvo
