/*
 * Reads dates written in free text into an ISO day, month or year, and notes how precise and how
 * certain the reading is. resolve_event_date_fields() picks one of the extraction's date texts,
 * has parse_event_date() read it and then lets the extraction's own precision, confidence and
 * status adjust the result in narrow ways. link_related_daily_note() works on such a result and,
 * for a whole day, fills in the matching daily note. A date that cannot be read is a normal result
 * with a status, not an error.
 */
#include "attachment_extraction/event_dates.h"

#include <charconv>

#include <fmt/format.h>

#include "attachment_store/store_text.h"
#include "core/ascii.h"
#include "core/regex.h"
#include "index/sqlite_connection.h"
#include "notes/daily_note_dates.h"

namespace halvo {

namespace {

struct Patterns {
    Regex year_month = Regex::must(R"(^(19|20)\d{2}-(0[1-9]|1[0-2])$)");
    Regex year = Regex::must(R"(^(19|20)\d{2}$)");
    Regex month_day_year = Regex::must(R"((?i)^([A-Z][a-z]+)\.?\s+([0-9]{1,2})(?:st|nd|rd|th)?,?\s+([0-9]{4})$)");
    Regex day_month_year = Regex::must(R"((?i)^([0-9]{1,2})(?:st|nd|rd|th)?\s+([A-Z][a-z]+)\.?,?\s+([0-9]{4})$)");
    Regex month_year = Regex::must(R"((?i)^([A-Z][a-z]+)\.?\s+([0-9]{4})$)");
    Regex numeric = Regex::must(R"(^([0-9]{1,2})[/-]([0-9]{1,2})[/-]([0-9]{2}|[0-9]{4})$)");
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

int number_of(std::string_view digits) {
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

std::optional<CalendarDate> valid_date(int year, int month, int day) {
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    CalendarDate date{date::year{year}, date::month{static_cast<unsigned>(month)}, date::day{static_cast<unsigned>(day)}};
    // The range test above lets every day up to 31 through; ok() rejects those the month does not
    // have, such as 30 February or 29 February 2023.
    if (!date.ok()) return std::nullopt;
    return date;
}

ParsedEventDate normalized(std::string_view raw, std::string event_date, const char* precision, const char* confidence) {
    ParsedEventDate p;
    p.raw = std::string(raw);
    p.event_date = std::move(event_date);
    p.precision = precision;
    p.confidence = confidence;
    p.parse_status = "normalized";
    return p;
}

ParsedEventDate unread(std::string_view raw, const char* status) {
    ParsedEventDate p;
    p.raw = std::string(raw);
    p.parse_status = status;
    return p;
}

std::optional<std::string> trimmed(const std::optional<std::string>& text) { return trimmed_nonempty_text(text); }

// A producer's vocabulary word, trimmed and lower-cased; nothing when outside `allowed`.
std::optional<std::string> word_in(const std::optional<std::string>& given, std::initializer_list<std::string_view> allowed) {
    auto t = trimmed(given);
    if (!t) return std::nullopt;
    *t = ascii_lower(*t);
    for (auto word : allowed)
        if (*t == word) return t;
    return std::nullopt;
}

}  // namespace

int confidence_rank(std::string_view confidence) {
    if (confidence == "low") return 1;
    if (confidence == "medium") return 2;
    if (confidence == "exact") return 3;
    return 0;
}

std::optional<int> month_number(std::string_view name) {
    std::string lower = ascii_lower(name);
    // Drops the dot of an abbreviation: "Sept." becomes "sept" and gives 9.
    if (!lower.empty() && lower.back() == '.') lower.pop_back();
    static constexpr std::pair<std::string_view, int> k_names[] = {
        {"jan", 1},  {"january", 1},  {"feb", 2},  {"february", 2}, {"mar", 3},       {"march", 3},
        {"apr", 4},  {"april", 4},    {"may", 5},  {"jun", 6},      {"june", 6},      {"jul", 7},
        {"july", 7}, {"aug", 8},      {"august", 8}, {"sep", 9},    {"sept", 9},      {"september", 9},
        {"oct", 10}, {"october", 10}, {"nov", 11}, {"november", 11}, {"dec", 12},     {"december", 12}};
    for (const auto& [word, number] : k_names)
        if (lower == word) return number;
    return std::nullopt;
}

ParsedEventDate parse_event_date(std::string_view text) {
    const std::string_view t = trim_unicode_white_space(text);
    if (t.empty()) return ParsedEventDate{};
    const Patterns& p = patterns();

    // Tried first, so only what the daily-note reader accepts is "exact"; the looser forms below
    // get "medium" or "low".
    if (auto date = parse_daily_note_date(t); date.ok()) return normalized(t, format_iso_date(*date), "day", "exact");
    if (p.year_month.is_match(t)) return normalized(t, std::string(t), "month", "low");
    if (p.year.is_match(t)) return normalized(t, std::string(t), "year", "low");

    // None for a word that is no month or a day that does not exist; the caller then goes on to
    // the later patterns and can end at "invalid". "March 5th, 2024" gives 2024-03-05, "Feb 30
    // 2024" gives none.
    auto named_day = [&](std::string_view month_name, std::string_view day, std::string_view year) -> std::optional<ParsedEventDate> {
        auto month = month_number(month_name);
        if (!month) return std::nullopt;
        auto date = valid_date(number_of(year), *month, number_of(day));
        if (!date) return std::nullopt;
        return normalized(t, format_iso_date(*date), "day", "medium");
    };
    if (auto m = p.month_day_year.find(t))
        if (auto found = named_day(m->group(1), m->group(2), m->group(3))) return *found;
    if (auto m = p.day_month_year.find(t))
        if (auto found = named_day(m->group(2), m->group(1), m->group(3))) return *found;
    if (auto m = p.month_year.find(t)) {
        if (auto month = month_number(m->group(1)))
            return normalized(t, fmt::format("{:04}-{:02}", number_of(m->group(2)), *month), "month", "low");
    }
    if (auto m = p.numeric.find(t)) {
        const int a = number_of(m->group(1));
        const int b = number_of(m->group(2));
        int year = number_of(m->group(3));
        bool year_ok = true;
        // Two digits are read as 1970 to 2069: 69 gives 2069, 70 gives 1970. Four digits must be
        // at least 1000.
        if (m->group(3).size() == 2) year += year <= 69 ? 2000 : 1900;
        else year_ok = year >= 1000 && year <= 9999;
        if (year_ok) {
            int day = 0, month = 0;
            // Day and month are told apart by size alone. 5/5 reads the same either way, 3/14 and
            // 14/3 can only be 14 March, and 3/4 could be either, so it is reported as ambiguous
            // instead of guessed.
            if (a == b && a >= 1 && a <= 12) {
                day = month = a;
            } else if (b > 12) {
                // Both above 12 takes B as the month, which no calendar has.
                month = a <= 12 ? a : b;
                day = a <= 12 ? b : a;
            } else if (a > 12) {
                month = b;
                day = a;
            } else {
                return unread(t, "ambiguous");
            }
            if (auto date = valid_date(year, month, day)) return normalized(t, format_iso_date(*date), "day", "medium");
        }
    }
    // Also reached by a text that has a known shape but names an impossible date, such as
    // 2/30/2024.
    return unread(t, "invalid");
}

ParsedEventDate resolve_event_date_fields(const std::optional<StructuredAttachmentExtractionInput>& x) {
    std::optional<std::string> raw_in, date_in, document_date;
    if (x) {
        raw_in = trimmed(x->eventDateRaw);
        date_in = trimmed(x->eventDate);
        document_date = trimmed(x->documentDate);
    }
    const std::optional<std::string>& candidate = raw_in ? raw_in : date_in ? date_in : document_date;
    ParsedEventDate result = candidate ? parse_event_date(*candidate) : ParsedEventDate{};
    // An unreadable eventDateRaw falls back to eventDate, and raw then holds the text of eventDate
    // as well: "spring 2024" with "2024-03" gives 2024-03 at month precision. documentDate is not
    // tried here; it counts only when both other texts are absent.
    if (!result.event_date && date_in) result = parse_event_date(*date_in);
    if (!x) return result;

    // The given precision only fills a gap; one found by the parser stays.
    if (auto precision = word_in(x->eventDatePrecision, {"day", "year", "month", "unknown"}))
        if (result.precision == "unknown") result.precision = *precision;
    // The given confidence can lower the parser's but not raise it: "medium" with "low" becomes
    // "low", "medium" with "exact" stays "medium".
    if (auto confidence = word_in(x->eventDateConfidence, {"low", "exact", "medium", "unknown"}))
        if (confidence_rank(*confidence) < confidence_rank(result.confidence)) result.confidence = *confidence;
    // Counts only when there was no text to parse, so the given status cannot override the
    // parser's verdict.
    if (auto status = word_in(x->eventDateParseStatus, {"invalid", "missing", "ambiguous", "normalized"}))
        if (result.parse_status == "missing") result.parse_status = *status;
    return result;
}

Result<void> link_related_daily_note(ParsedEventDate& date, const std::filesystem::path& vault, sqlite3& db) {
    if (date.precision != "day" || !date.event_date) return {};
    auto day = parse_daily_note_date(*date.event_date);
    if (!day.ok()) return {};
    const std::string relative = managed_daily_note_path(*day).generic_string();
    Statement s = TRY(prepare_statement(db, "SELECT page_id FROM files WHERE file_path=?1"));
    TRY(s.bind(1, (vault / relative).string()));
    std::optional<std::string> page_id;
    if (TRY(s.step())) page_id = TRY(s.text(0));
    // Written only after the query succeeded, so a database error leaves the date unchanged. Date
    // and path are set even when the note is not in the table; then only the page id is none.
    date.related_daily_note_date = *date.event_date;
    date.related_daily_note_path = relative;
    date.related_daily_note_page_id = std::move(page_id);
    return {};
}

}  // namespace halvo
