// Dates of daily notes: reading and printing them, the file path of a daily note in each layout,
// and recovering the date of an existing note. Pure computations; any thread may call them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

#include "core/result.h"
#include "config/halvo_config.h"

namespace halvo {

// A day without time of day or zone.
using CalendarDate = date::year_month_day;

// The trimmed text read with the pattern "%Y-%m-%d" (the whole text must be used). Failure:
// "invalid daily note date: {text}" with the text as given, untrimmed.
Result<CalendarDate> parse_daily_note_date(std::string_view text);

// The date's "%Y-%m-%d" text, such as 2024-05-17.
std::string format_iso_date(const CalendarDate& date);

// daily/<%Y>/<%m>/<%Y-%m-%d>.md, relative to the vault.
std::filesystem::path managed_daily_note_path(const CalendarDate& date);

// The relative daily-note path in a format: Halvo the managed path, Logseq
// journals/<%Y_%m_%d>.md, Obsidian (and Auto, which is never effective) <%Y-%m-%d>.md at the root.
std::filesystem::path daily_note_path(const CalendarDate& date, DailyNoteFormat format);

// The daily-note date of an existing note, or none. `page_type` is the note's type (none or empty
// for an untyped note; any type that is not a daily-note kind gives none); `relative_path` is
// relative to the vault; `front_matter_date` is the front matter's "date" entry when that entry is
// a string. An untyped note is dated only by where it lies (a dated file at the root, in journals/
// or in its own daily/<year>/<month>/ folder); a daily note by its front-matter date, else its path,
// else its title.
std::optional<CalendarDate> daily_date_of_note(std::optional<std::string_view> page_type,
                                               std::string_view title,
                                               const std::filesystem::path& relative_path,
                                               std::optional<std::string_view> front_matter_date);

}  // namespace halvo
