// From a spine document to the segments of its chapter: the label and one line of text taken
// from the HTML, then pieces of at most 1800 bytes where white space allows, packed into chunks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

struct EpubChapter {
    std::string label;
    std::string text;  // one line, words separated by single blanks
};

// The label (first non-empty h1, h2, h3, title; else the href's file stem with '-' and '_' as
// blanks; else "Section") and the text (first of body, main, article longer than 40 bytes; else
// the root element's). Nothing when the text is under 80 bytes.
std::optional<EpubChapter> read_epub_chapter(std::string_view html, std::string_view href);

// The chapter's chunks in order: lines (trimmed, non-empty), lines over 1800 bytes cut at the last
// white space at or before byte 1800 (else just after the last character starting there), pieces
// packed while a chunk stays within 1800 bytes or is still under 500.
std::vector<std::string> chunk_epub_text(std::string_view text);

// The archive entry of an href: joined onto the package folder (an href starting with "/"
// replaces it), "." dropped, ".." taking back the component before it.
std::string epub_entry_path(std::string_view package_folder, std::string_view href);

}  // namespace halvo
