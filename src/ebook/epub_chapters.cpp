/*
 * Turns one HTML document into a label and a single line of text, cuts that text into chunks, and
 * resolves hrefs to archive entry names. Text nodes are joined and their white space collapsed
 * before any length is tested, and all lengths are in bytes of UTF-8. Chunking has two stages:
 * long lines are first cut into pieces, preferably at white space, and the pieces are then packed
 * together. The functions share no state, and their results are copies that outlive the parsed
 * tree.
 */
#include "ebook/epub_chapters.h"

#include <filesystem>

#include "attachment_store/store_text.h"
#include "html/html_tree.h"

namespace halvo {

namespace {

constexpr size_t k_piece_limit = 1800;
// A chunk below this size takes the next piece even if that carries it past k_piece_limit: 499
// bytes plus a separator and a piece of 1800 give 2301.
constexpr size_t k_chunk_floor = 500;

// Puts a blank between neighbouring text nodes, so words in adjacent blocks do not run together;
// equally, "foo<b>bar</b>" becomes "foo bar".
void collect_text(const GumboNode* from, std::string& out) {
    walk_html(from, [&](const GumboNode* node) {
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
            if (!out.empty()) out += ' ';
            out += node->v.text.text;
        }
        return HtmlWalk::Into;
    });
}

// Line breaks count as white space here too, so the result is a single line and chunk_epub_text
// has to cut it by length.
std::string normalized_text(const GumboNode* node) {
    std::string joined;
    collect_text(node, joined);
    std::string out;
    for (std::string_view word : split_unicode_white_space(joined)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// The first element with this tag in document order below `root` (itself included).
const GumboNode* first_element(const GumboNode* root, GumboTag tag) {
    const GumboNode* found = nullptr;
    walk_html(root, [&](const GumboNode* node) {
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return HtmlWalk::Past;
        if (node->v.element.tag != tag) return HtmlWalk::Into;
        found = node;
        return HtmlWalk::Stop;
    });
    return found;
}

// "text/chapter-01_intro.xhtml" gives "chapter 01 intro".
std::string fallback_label(std::string_view href) {
    std::string stem = std::filesystem::path(std::string(href)).stem().string();
    for (char& c : stem) {
        if (c == '-' || c == '_') c = ' ';
    }
    return stem.empty() ? "Section" : stem;
}

// Offset of the start of the last character that starts at or before `limit`, and its length.
std::pair<size_t, size_t> last_character_at_or_before(std::string_view s, size_t limit) {
    // `limit` must be below s.size(), since s[limit] is read; cut_line's loop condition guarantees
    // it. Stepping back over continuation bytes finds the lead byte: a three-byte character
    // starting at 1799 gives {1799, 3}, so the cut falls at 1802 and the character stays whole.
    size_t start = limit;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t length = 1;
    while (start + length < s.size() && (static_cast<unsigned char>(s[start + length]) & 0xC0) == 0x80 && length < 4)
        ++length;
    return {start, length};
}

// Offset of the last white-space character starting in (0, limit], or 0 when there is none.
// Only the first `limit` bytes and the character that may start at `limit` are looked at.
size_t last_white_space_at_or_before(std::string_view s, size_t limit) {
    // The extra bytes let a multi-byte white-space character that starts at `limit` be seen whole.
    std::string_view window = s.substr(0, std::min(s.size(), limit + 5));
    size_t found = 0;
    for (std::string_view piece : split_unicode_white_space(window)) {
        // The end of a word is where the white space after it starts. This needs the pieces to be
        // views into `window`. For "alpha beta gamma" the ends 5 and 10 qualify with a limit of
        // 10, but only 5 with a limit of 9.
        size_t end = static_cast<size_t>(piece.data() + piece.size() - window.data());
        if (end > limit) break;
        // A word reaching the end of the window has no white space known to follow it, so it
        // offers no cut.
        if (end > 0 && end < window.size()) found = end;
    }
    return found;
}

// Length of the white space at the start of `s`.
size_t leading_white_space(std::string_view s) {
    std::string_view rest = trim_unicode_white_space(s);
    return rest.empty() ? s.size() : static_cast<size_t>(rest.data() - s.data());
}

void cut_line(std::string_view line, std::vector<std::string>& pieces) {
    std::string_view rest = line;
    while (rest.size() > k_piece_limit) {
        size_t cut = last_white_space_at_or_before(rest, k_piece_limit);
        // No usable white space, as in a long unbroken run. The cut is then at least one byte, so
        // the loop always advances, and the piece can reach 1804 bytes when a four-byte character
        // starts at 1800.
        if (cut == 0) {
            auto [start, length] = last_character_at_or_before(rest, k_piece_limit);
            cut = start + length;
        }
        std::string_view head = trim_unicode_white_space(rest.substr(0, cut));
        if (!head.empty()) pieces.emplace_back(head);
        rest.remove_prefix(cut);
        // White space left at the front would count against the next piece's limit. A 4000-byte
        // line cut at a single blank at 1795 leaves 2204 bytes, which go round again.
        rest.remove_prefix(std::min(rest.size(), leading_white_space(rest)));
    }
    std::string_view last = trim_unicode_white_space(rest);
    if (!last.empty()) pieces.emplace_back(last);
}

}  // namespace

std::optional<EpubChapter> read_epub_chapter(std::string_view html, std::string_view href) {
    HtmlTree tree(html);
    const GumboNode* root = tree.root();

    EpubChapter chapter;
    // Only the first element of each tag is tried: an h1 holding just an image has no text, so the
    // search moves on to the first h2, not to a second h1.
    for (GumboTag tag : {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_TITLE}) {
        if (const GumboNode* element = first_element(root, tag)) {
            chapter.label = normalized_text(element);
            if (!chapter.label.empty()) break;
        }
    }
    if (chapter.label.empty()) chapter.label = fallback_label(href);

    for (GumboTag tag : {GUMBO_TAG_BODY, GUMBO_TAG_MAIN, GUMBO_TAG_ARTICLE}) {
        if (const GumboNode* element = first_element(root, tag)) {
            std::string text = normalized_text(element);
            if (text.size() > 40) {
                chapter.text = std::move(text);
                break;
            }
        }
    }
    if (chapter.text.empty()) chapter.text = normalized_text(root);
    // Applies to whichever source was chosen. A body of 60 bytes passes the test for more than 40,
    // so the root is not tried, and the chapter is then dropped here.
    if (chapter.text.size() < 80) return std::nullopt;
    return chapter;
}

std::vector<std::string> chunk_epub_text(std::string_view text) {
    std::vector<std::string> pieces;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = trim_unicode_white_space(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty()) continue;
        if (line.size() <= k_piece_limit) pieces.emplace_back(line);
        else cut_line(line, pieces);
    }

    std::vector<std::string> chunks;
    std::string chunk;
    for (const auto& piece : pieces) {
        if (!chunk.empty()) {
            // A chunk of 1200 bytes takes a piece of 598, exactly 1800 with the two line feeds,
            // but a piece of 599 starts a new chunk.
            if (chunk.size() + 2 + piece.size() <= k_piece_limit || chunk.size() < k_chunk_floor) {
                chunk += "\n\n";
            } else {
                chunks.emplace_back(trim_unicode_white_space(chunk));
                chunk.clear();
            }
        }
        chunk += piece;
    }
    if (auto last = trim_unicode_white_space(chunk); !last.empty()) chunks.emplace_back(last);
    return chunks;
}

// From the folder "OEBPS/pkg", "../text/./ch1.xhtml" gives "OEBPS/text/ch1.xhtml".
std::string epub_entry_path(std::string_view package_folder, std::string_view href) {
    std::string joined = href.starts_with('/') ? std::string(href) : std::string(package_folder) + "/" + std::string(href);
    // These views point into `joined`, which must stay unchanged until the path is rebuilt.
    std::vector<std::string_view> parts;
    std::string_view rest = joined;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        // Dropping empty parts removes the leading slash that an empty package folder or an
        // absolute href brings, so the result never starts with one.
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // With nothing left to take back, ".." is ignored, so the path cannot climb above the
            // archive's root.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string path;
    for (auto part : parts) {
        if (!path.empty()) path += '/';
        path += part;
    }
    return path;
}

}  // namespace halvo
