// Event dates of extractions: free date text from a producer read into a normalised date with a
// precision, a confidence and a parse status, refined by the producer's own claims within fixed
// limits, and a day-precise date tied to the vault's daily note of that day.
//
// Parsing is pure and never fails; patterns are compiled once. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "attachment_extraction/extraction_records.h"
#include "core/result.h"

struct sqlite3;

namespace halvo {

struct ParsedEventDate {
    std::string precision = "unknown";      // "day", "month", "year", "unknown"
    std::string confidence = "unknown";     // "exact", "medium", "low", "unknown"
    std::string parse_status = "missing";   // "normalized", "ambiguous", "invalid", "missing"
    std::optional<std::string> raw;         // the trimmed text that was parsed
    std::optional<std::string> event_date;  // YYYY-MM-DD, YYYY-MM or YYYY
    std::optional<std::string> related_daily_note_date;
    std::optional<std::string> related_daily_note_path;
    std::optional<std::string> related_daily_note_page_id;
    bool operator==(const ParsedEventDate&) const = default;
};

// "low" 1, "medium" 2, "exact" 3, anything else 0 (exact, case-sensitive).
int confidence_rank(std::string_view confidence);

// 1 to 12 for an English month name or its abbreviation (ASCII case ignored, one trailing full
// stop allowed); nothing otherwise.
std::optional<int> month_number(std::string_view name);

// Tries, in order: ISO day, year-month, year, "March 5th, 2024", "5 Mar. 2024", "Sept 2024", and
// numeric day/month in either order; the first that reads wins. Sets the first five fields only.
ParsedEventDate parse_event_date(std::string_view text);

// The resolution for an extraction input (`extraction` absent when the input has none): the first
// present of eventDateRaw, eventDate, documentDate parsed, eventDate as a second chance, then the
// producer's precision / confidence / status where they may refine it. Leaves the daily note out.
ParsedEventDate resolve_event_date_fields(const std::optional<StructuredAttachmentExtractionInput>& extraction);

// Fills the related daily note of a day-precise date: its date, the managed daily-note path
// ("daily/YYYY/MM/YYYY-MM-DD.md") and the page id of the indexed file at vault/path, when there is
// one. The note is never created. Caller holds the database lock; error: SQLite's text.
Result<void> link_related_daily_note(ParsedEventDate& date, const std::filesystem::path& vault, sqlite3& db);

}  // namespace halvo
