// The keys titles are matched by: a page's title against a title asked for, and against the
// target of a wiki link. The index keeps each key in a column beside its text (title_key and
// title_folded of page rows, target_key of links), written by the program with the row, so a
// query compares plain columns through plain indexes and a lookup in memory agrees byte for byte.
//
// Case is folded by Unicode's simple case folding, the same in every locale; the pages fold
// titles the same way (ui/wiki-title.js). ASCII text gets the keys it got when only ASCII
// letters were folded.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/result.h"

struct sqlite3;

namespace halvo {

// Simple case folding (Unicode's CaseFolding.txt, statuses C and S) of each character of UTF-8
// text: "Заметки О Чае" gives "заметки о чае", "ΛΌΓΟΣ" and "Λόγος" both "λόγοσ", "STRAẞE"
// "straße", while "ß" stays itself and so does "İ" (only full or Turkic folding change them).
// Each character stays one character. A byte that is not part of valid UTF-8 is kept as it is.
std::string folded_title(std::string_view text);

// The normalised title: spaces trimmed at both ends, folded_title, '-' and '_' made spaces, then
// each pair of spaces, left to right, made one (three spaces become two).
std::string normalized_title(std::string_view text);

// The title a wiki link's target names: the text before its first '#' (the rest names a heading
// of that note): "Linux Commands#Files" names "Linux Commands". A target with no '#', or with only
// white space before it ("#Files", a heading of the linking note itself), names its whole text,
// as the pages take it when the link is followed.
std::string_view linked_title(std::string_view target);

// normalized_title(linked_title(target)): the key of the page a link target names. Block
// references and tags hold no '#', so theirs is their normalised target.
std::string link_target_key(std::string_view target);

// Each function above as SQL, with `operand` (a column or a parameter) at its place, for the
// program's own statements that fill the key columns. Never in the schema: an index, trigger,
// view or default that calls one makes the file unusable to every program that does not define
// it (the stock shell cannot check, vacuum, dump or write it).
std::string folded_title_sql(std::string_view operand);
std::string normalized_title_sql(std::string_view operand);
std::string link_target_key_sql(std::string_view operand);

// The names those functions have in SQL, in lower case.
std::array<std::string_view, 3> title_function_names();

// Registers the SQL functions above on `db`: deterministic, innocuous, NULL for NULL. Only the
// statements that fill keys need them. Error: SQLite's message.
Result<void> register_title_functions(sqlite3& db);

// Names the Unicode version the keys follow ("u15_0"). Characters Unicode adds later may fold
// differently, so the index of the page keys carries it in its name (migrations.h).
std::string title_key_version();

}  // namespace halvo
