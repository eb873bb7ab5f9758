// A vault whose wiki links find their notes only by Unicode case folding or by leaving a heading
// out, with Latin titles that must match as they always did: the notes, and the note each link of
// its index note names. Shared by the tests of link resolution, page lookups and the scan.
#pragma once

#include <string>
#include <string_view>

namespace halvo::testing {

// Vault-relative paths of the notes the links may name; none has a heading or front matter, so
// each title comes from its file name ("Resources/Заметки о чае.md" is "Заметки О Чае").
inline constexpr std::string_view k_title_link_notes[] = {
    "Resources/Заметки о чае.md", "Resources/日本語メモ.md", "Λόγος.md", "Straße.md", "İstanbul.md",
    "Linux Commands.md",          "Project Plan.md",         "C++ Tips.md", "C.md",     "C#.md",
};

struct TitleLinkCase {
    std::string_view link;  // as written between "[[" and "]]"
    std::string_view note;  // the note it names (from k_title_link_notes), or "" when none
};

inline constexpr TitleLinkCase k_title_link_cases[] = {
    {"Заметки о чае", "Resources/Заметки о чае.md"},
    {"заметки О ЧАЕ", "Resources/Заметки о чае.md"},
    {"日本語メモ", "Resources/日本語メモ.md"},
    {"ΛΌΓΟΣ", "Λόγος.md"},  // a final capital sigma folds as any other
    {"λόγοσ", "Λόγος.md"},
    {"STRAẞE", "Straße.md"},
    {"STRASSE", ""},  // simple folding keeps "ß" one letter
    {"İSTANBUL", "İstanbul.md"},
    {"istanbul", ""},  // nor does it drop the dot of "İ"
    {"Linux Commands#Files", "Linux Commands.md"},
    {"linux-commands#Files|the files", "Linux Commands.md"},
    {"Заметки о чае#Сорта", "Resources/Заметки о чае.md"},
    {"project_plan", "Project Plan.md"},
    {"PROJECT  PLAN", "Project Plan.md"},
    {"c++ tips", "C++ Tips.md"},
    {"c tips", ""},  // punctuation still counts
    {"C#", "C.md"},  // "#" always starts a heading
    {"Nowhere#Files", ""},
    {"#Files", ""},  // a heading of the index note itself
};

// Where the links are, and its title.
inline constexpr std::string_view k_title_link_index_note = "Index.md";
inline constexpr std::string_view k_title_link_index_title = "Index";

// The index note: one link a line.
inline std::string title_link_index_text() {
    std::string text;
    for (const auto& c : k_title_link_cases) text += "- [[" + std::string(c.link) + "]]\n";
    return text;
}

// Each note's text: a line of its own, so no two notes are alike.
inline std::string title_link_note_text(std::string_view path) { return "Text of " + std::string(path) + "\n"; }

}  // namespace halvo::testing
