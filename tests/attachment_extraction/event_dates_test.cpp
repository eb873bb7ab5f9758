/*
 * Checks how free-form dates become a normalized date with a precision, a confidence and a parse
 * status, and how a day-precise result is tied to a daily note. Text goes through parse_event_date
 * first; resolve_event_date_fields runs it over a producer's candidate fields and lets the
 * producer's own claims adjust the outcome within limits. link_related_daily_note then works on
 * the parsed result, so it has to come last. The linking test needs an index database, while the
 * others work on values alone.
 */
#include "attachment_extraction/event_dates.h"

#include <gtest/gtest.h>

#include "index/open_database.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::TempDir;

struct DateCase {
    std::string text;
    std::string precision, confidence, status;
    std::optional<std::string> event_date;
};

TEST(EventDates, ParsesEachFormTheProducersSend) {
    const std::optional<std::string> none;
    // In slash or dash dates a number above 12 settles which part is the day: 13/04 and 04/13 both
    // give a day, 04/05 stays ambiguous, and 05/05 reads the same either way. That test comes
    // before the calendar check, so 0/0 is ambiguous rather than invalid. Two-digit years split
    // between centuries: 69 becomes 2069 and 75 becomes 1975. Years such as 1850 and 1899 are
    // refused.
    const DateCase cases[] = {
        {"2024-03-05", "day", "exact", "normalized", "2024-03-05"},
        {"  2024-03-05\n", "day", "exact", "normalized", "2024-03-05"},
        {"2024-03", "month", "low", "normalized", "2024-03"},
        {"1899-03", "unknown", "unknown", "invalid", none},
        {"2024-13", "unknown", "unknown", "invalid", none},
        {"2024", "year", "low", "normalized", "2024"},
        {"1850", "unknown", "unknown", "invalid", none},
        {"March 5th, 2024", "day", "medium", "normalized", "2024-03-05"},
        {"mar. 5 2024", "day", "medium", "normalized", "2024-03-05"},
        {"5 March 2024", "day", "medium", "normalized", "2024-03-05"},
        {"5th Mar., 2024", "day", "medium", "normalized", "2024-03-05"},
        {"Sept 2024", "month", "low", "normalized", "2024-09"},
        {"DECEMBER 2023", "month", "low", "normalized", "2023-12"},
        {"Foo 5, 2024", "unknown", "unknown", "invalid", none},
        {"February 30, 2024", "unknown", "unknown", "invalid", none},
        {"February 29, 2024", "day", "medium", "normalized", "2024-02-29"},
        {"13/04/2024", "day", "medium", "normalized", "2024-04-13"},
        {"04/13/2024", "day", "medium", "normalized", "2024-04-13"},
        {"04/05/2024", "unknown", "unknown", "ambiguous", none},
        {"05/05/24", "day", "medium", "normalized", "2024-05-05"},
        {"1/2/75", "unknown", "unknown", "ambiguous", none},
        {"31/12/75", "day", "medium", "normalized", "1975-12-31"},
        {"31-12-69", "day", "medium", "normalized", "2069-12-31"},
        {"13/13/2024", "unknown", "unknown", "invalid", none},
        {"0/0/2024", "unknown", "unknown", "ambiguous", none},
        {"12/31/0999", "unknown", "unknown", "invalid", none},
        {"2024-03-05T10:00:00Z", "unknown", "unknown", "invalid", none},
        {"next Tuesday", "unknown", "unknown", "invalid", none},
        {"", "unknown", "unknown", "missing", none},
        {" \t\u00a0", "unknown", "unknown", "missing", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedEventDate p = parse_event_date(c.text);
        EXPECT_EQ(p.precision, c.precision);
        EXPECT_EQ(p.confidence, c.confidence);
        EXPECT_EQ(p.parse_status, c.status);
        EXPECT_EQ(p.event_date, c.event_date);
        // Blank input, including a no-break space, leaves no raw text; every other input keeps it,
        // even when it did not parse, so the original wording is not lost.
        if (c.status == "missing") EXPECT_FALSE(p.raw);
        else EXPECT_TRUE(p.raw && !p.raw->empty());
        EXPECT_FALSE(p.related_daily_note_path);
    }
}

TEST(EventDates, MonthNamesAndConfidenceRanks) {
    // One trailing period is accepted for an abbreviation, but not two, and two letters are too
    // few to name a month.
    EXPECT_EQ(month_number("Sept."), 9);
    EXPECT_EQ(month_number("MAY"), 5);
    EXPECT_EQ(month_number("sept.."), std::nullopt);
    EXPECT_EQ(month_number("ma"), std::nullopt);
    EXPECT_EQ(confidence_rank("exact"), 3);
    EXPECT_EQ(confidence_rank("medium"), 2);
    EXPECT_EQ(confidence_rank("low"), 1);
    // Ranks compare exact lower-case words, so a caller has to normalize first; an unknown word
    // ranks below "low".
    EXPECT_EQ(confidence_rank("Low"), 0);
}

TEST(EventDates, ResolutionTakesCandidatesInOrderAndLimitsTheProducer) {
    struct Case {
        const char* name;
        StructuredAttachmentExtractionInput x;
        std::string precision, confidence, status;
        std::optional<std::string> event_date, raw;
    };
    // Lets each row name only the fields it sets; the rest stay at their defaults.
    auto input = [](auto fill) {
        StructuredAttachmentExtractionInput x;
        fill(x);
        return x;
    };
    const std::optional<std::string> none;
    // Candidates are tried as eventDateRaw, eventDate, then documentDate, and raw follows the one
    // that parsed. A claimed confidence only wins when it ranks lower: " LOW " is cleaned to rank
    // 1 and replaces exact at 3, while "exact" cannot lift medium at 2. A claimed precision or
    // status only fills a gap.
    const Case cases[] = {
        {"second chance from eventDate",
         input([](auto& x) { x.eventDateRaw = "next Tuesday", x.eventDate = "2024-03-05"; }), "day", "exact",
         "normalized", "2024-03-05", "2024-03-05"},
        {"producer lowers confidence",
         input([](auto& x) { x.eventDateRaw = "2024-03-05", x.eventDateConfidence = " LOW "; }), "day", "low",
         "normalized", "2024-03-05", "2024-03-05"},
        {"producer cannot raise confidence",
         input([](auto& x) { x.eventDateRaw = "March 5, 2024", x.eventDateConfidence = "exact"; }), "day", "medium",
         "normalized", "2024-03-05", "March 5, 2024"},
        {"precision only fills unknown",
         input([](auto& x) { x.eventDateRaw = "someday", x.eventDatePrecision = "day"; }), "day", "unknown", "invalid",
         none, "someday"},
        {"status only fills missing", input([](auto& x) { x.eventDateParseStatus = "invalid"; }), "unknown", "unknown",
         "invalid", none, none},
        {"unknown words ignored",
         input([](auto& x) { x.eventDateParseStatus = "bogus", x.eventDatePrecision = "week"; }), "unknown", "unknown",
         "missing", none, none},
        {"document date last", input([](auto& x) { x.documentDate = "2023", x.eventDate = " "; }), "year", "low",
         "normalized", "2023", "2023"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedEventDate p = resolve_event_date_fields(c.x);
        EXPECT_EQ(p.precision, c.precision);
        EXPECT_EQ(p.confidence, c.confidence);
        EXPECT_EQ(p.parse_status, c.status);
        EXPECT_EQ(p.event_date, c.event_date);
        EXPECT_EQ(p.raw, c.raw);
    }
    EXPECT_EQ(resolve_event_date_fields(std::nullopt), ParsedEventDate{});
}

TEST(EventDates, DayPreciseDatesLinkTheirDailyNoteWhetherOrNotItExists) {
    TempDir dir;
    auto opened = open_database(dir / "index.db", 8);
    ASSERT_OK(opened);
    Database db = std::move(opened).release_value();
    const auto vault = dir / "vault";
    // The row below names a page that has no row of its own, so foreign key checks are switched
    // off for this connection.
    ASSERT_OK(db.execute("PRAGMA foreign_keys=OFF"));
    // The index stores the full path, while the link made from it is relative to the vault. No
    // note file is written, so the page id can only come from this row.
    ASSERT_OK(db.execute("INSERT INTO files (file_path, page_id, content_hash) VALUES ('" +
                         (vault / "daily/2024/03/2024-03-05.md").string() + "', 'page_day', 'h')"));

    ParsedEventDate indexed = parse_event_date("March 5, 2024");
    ASSERT_OK(link_related_daily_note(indexed, vault, *db.handle()));
    EXPECT_EQ(indexed.related_daily_note_date, "2024-03-05");
    EXPECT_EQ(indexed.related_daily_note_path, "daily/2024/03/2024-03-05.md");
    EXPECT_EQ(indexed.related_daily_note_page_id, "page_day");

    // No row exists for this day. The path follows from the date alone and is still set, ready for
    // a note created later; only the page id stays empty.
    ParsedEventDate missing = parse_event_date("2024-03-06");
    ASSERT_OK(link_related_daily_note(missing, vault, *db.handle()));
    EXPECT_EQ(missing.related_daily_note_path, "daily/2024/03/2024-03-06.md");
    EXPECT_FALSE(missing.related_daily_note_page_id);

    // Without one definite day there is no single note to point at, so linking succeeds and leaves
    // the fields empty.
    for (const char* text : {"2024-03", "2024", "04/05/2024"}) {
        ParsedEventDate p = parse_event_date(text);
        ASSERT_OK(link_related_daily_note(p, vault, *db.handle()));
        EXPECT_FALSE(p.related_daily_note_date) << text;
    }
    // A producer's "day" on text that did not read gives no date, so no note.
    StructuredAttachmentExtractionInput x;
    x.eventDateRaw = "soon";
    x.eventDatePrecision = "day";
    ParsedEventDate claimed = resolve_event_date_fields(x);
    ASSERT_OK(link_related_daily_note(claimed, vault, *db.handle()));
    EXPECT_FALSE(claimed.related_daily_note_path);
}

}  // namespace
}  // namespace halvo
