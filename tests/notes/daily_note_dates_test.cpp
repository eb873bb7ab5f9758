// Reading, printing and recovering daily-note dates.
#include "notes/daily_note_dates.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using namespace date::literals;

// Tables for the date functions behind daily notes: reading a date from text, printing it,
// building its path in each layout, and recovering it from a note's type, title, path and front
// matter. Paths are plain values here and no file is opened. Most rows share k_may17 as the
// expected date, and an empty optional stands for "no date".
constexpr CalendarDate k_may17 = 2024_y / 5 / 17;

TEST(ParseDailyNoteDate, AcceptsDatesAndQuotesTheTextOnFailure) {
    struct Case {
        const char* text;
        std::optional<CalendarDate> want;
    };
    // Surrounding whitespace and a month without its leading zero are accepted. The date must
    // exist, so 29 February passes for 2024 but not for 2023, and nothing may follow the day.
    const Case cases[] = {
        {"2024-05-17", k_may17},
        {"  2024-05-17\n", k_may17},
        {"2024-5-17", k_may17},
        {"2024-02-29", 2024_y / 2 / 29},
        {"2023-02-29", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-05-17x", std::nullopt},
        {"2024_05_17", std::nullopt},
        {"May 17", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_daily_note_date(c.text);
        if (c.want) {
            ASSERT_OK(parsed);
            EXPECT_EQ(*parsed, *c.want);
        } else {
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error().message(), std::string("invalid daily note date: ") + c.text);
        }
    }
}

// The Halvo format and the managed path must agree, while Logseq uses underscores in one flat
// folder and Obsidian the vault root.
TEST(DailyNotePaths, EachFormat) {
    EXPECT_EQ(format_iso_date(2024_y / 1 / 2), "2024-01-02");
    EXPECT_EQ(managed_daily_note_path(k_may17), fs::path("daily/2024/05/2024-05-17.md"));
    EXPECT_EQ(daily_note_path(k_may17, DailyNoteFormat::Halvo), fs::path("daily/2024/05/2024-05-17.md"));
    EXPECT_EQ(daily_note_path(k_may17, DailyNoteFormat::Logseq), fs::path("journals/2024_05_17.md"));
    EXPECT_EQ(daily_note_path(k_may17, DailyNoteFormat::Obsidian), fs::path("2024-05-17.md"));
}

TEST(DailyDateOfNote, Table) {
    struct Case {
        const char* name;
        std::optional<std::string_view> type;
        std::string_view title;
        fs::path path;
        std::optional<std::string_view> front_matter_date;
        std::optional<CalendarDate> want;
    };
    // An untyped or blank-typed note is dated by its path alone. A daily type tries front matter,
    // then path, then title: in "front matter first" these say the 17th, 19th and 18th, so the
    // 17th shows which one won. Any other type gives no date, even when all three agree. The last
    // row counts as a root note because its folder name is not valid text.
    const Case cases[] = {
        {"untyped in its month folder", {}, "x", "daily/2024/05/2024-05-17.md", {}, k_may17},
        {"untyped in the wrong month", {}, "x", "daily/2024/06/2024-05-17.md", {}, std::nullopt},
        {"untyped, year folder not four characters", {}, "x", "daily/24/05/2024-05-17.md", {}, std::nullopt},
        {"untyped titled by date", {}, "2024-05-17", "notes/x.md", {}, std::nullopt},
        {"untyped ignores front matter", {}, "x", "notes/x.md", "2024-05-17", std::nullopt},
        {"untyped at the root", {}, "x", "2024-05-17.md", {}, k_may17},
        {"untyped root stem trimmed", {}, "x", " 2024-05-17 .md", {}, k_may17},
        {"untyped journal name", {}, "x", "journals/2024_05_17.md", {}, k_may17},
        {"untyped journal with dashes", {}, "x", "journals/2024-05-17.md", {}, k_may17},
        {"untyped deeper journal", {}, "x", "journals/2024/2024_05_17.md", {}, std::nullopt},
        {"empty type is untyped", "  ", "2024-05-17", "notes/x.md", {}, std::nullopt},
        {"journal titled by date", "journal", "2024-05-17", "notes/x.md", {}, k_may17},
        {"daily type trimmed", " daily ", "2024-05-17", "notes/x.md", {}, k_may17},
        {"front matter first", "daily-note", "2024-05-18", "2024-05-19.md", "2024-05-17", k_may17},
        {"path before title", "daily-note", "2024-05-18", "2024-05-17.md", {}, k_may17},
        {"bad front matter falls through", "daily-note", "2024-05-17", "x.md", "soon", k_may17},
        {"other type never dated", "meeting", "2024-05-17", "2024-05-17.md", "2024-05-17", std::nullopt},
        {"kind compared exactly", "Journal", "2024-05-17", "x.md", {}, std::nullopt},
        {"non-text component not counted", {}, "x", fs::path("\xff") / "2024-05-17.md", {}, k_may17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(daily_date_of_note(c.type, c.title, c.path, c.front_matter_date), c.want);
    }
}

}  // namespace
}  // namespace halvo
