// The Markdown note parser: one note's text into its page block, content blocks, links, tags and
// properties, and the note's text with block ids written into it.
//
// Blocks: a heading line, a list-item line, a run of plain lines (paragraph), a run of ">" lines
// (blockquote), a fenced code block (opened by three backquotes or three tildes, ended by the next
// fence of the same kind). A block's id lives in the file as "<!-- id:blk_... -->" at the
// end of its last line; code blocks never carry one and keep every byte of their lines.
//
// Thread safety: every function may be called from any thread; the patterns are compiled once on
// first use and then only read. parse_markdown calls its BlockIdClaims from the calling thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/regex.h"
#include "parser/frontmatter.h"
#include "parser/links.h"

namespace halvo {

struct ParsedBlock {
    std::string key;         // "page", or "tmp_{position}" for a content block; local to one parse
    std::string id;          // block id; the page id for the page block
    std::string content;     // see block_content; the title for the page block
    std::string block_type;  // "page", "heading", "list-item", "paragraph", "blockquote" or "code"
    std::optional<std::string> parent;  // key of the parent heading or list item
    size_t depth = 0;
    size_t position = 0;  // index among the content blocks; 0 for the page block
};

struct ParsedNote {
    std::string title;
    std::string file_path;  // as passed in
    std::vector<ParsedBlock> blocks;  // the page block, then the content blocks in document order
    std::vector<ParsedLink> links;    // front-matter tags, then per block: wiki links, refs, tags
    std::vector<ParsedProperty> properties;  // the flattened front matter in key order
    std::string text;                 // the note's new text (the input itself outside the managed layout)
};

// Decides whether a block id may be used by the note being parsed.
class BlockIdClaims {
public:
    virtual ~BlockIdClaims() = default;
    // Returns true when `id` is free for this note, false when a block of another page uses it.
    // parse_markdown itself refuses ids that an earlier block of the same parse took, so an
    // implementation may answer from other pages' ids alone (one indexed lookup per call). It is
    // asked about a new page's id first, then each id a block carries and each new random id, and
    // must answer true for an id no other page uses, or new-id drawing never ends.
    virtual bool claim(std::string_view id) = 0;
};

// Claims against a set held in memory; every id it grants is added to the set.
class SetBlockIdClaims final : public BlockIdClaims {
public:
    SetBlockIdClaims() = default;
    explicit SetBlockIdClaims(std::unordered_set<std::string> used) : m_used(std::move(used)) {}
    bool claim(std::string_view id) override { return m_used.emplace(id).second; }
    const std::unordered_set<std::string>& used() const { return m_used; }

private:
    std::unordered_set<std::string> m_used;
};

// Patterns of the note format.
const Regex& ID_COMMENT_RE();       // any id comment with the white space before it
const Regex& PAGE_ID_COMMENT_RE();  // group 1: a "pg_" id
const Regex& BLOCK_ID_COMMENT_RE(); // group 1: a "blk_" id
const Regex& HEADING_RE();          // group 1: the run of "#"
const Regex& LIST_ITEM_RE();        // group 1: the indentation
const Regex& RULE_RE();             // a thematic break

// Parses one note. `path` gives the fallback title (its file stem) and, outside the managed layout,
// a new page's id: "pg_" + SHA-256 of the path, or, when `claims` refuses that (a page renamed by a
// save keeps the id its old path gave), of the path, a NUL and 1, 2, ... until one is granted; in
// the managed layout a new page's id is random. `existing_page_id`, when given, is the page id and
// is not asked about.
// In the managed layout the returned text has an id comment on every block but code blocks and its
// front matter written afresh (an unreadable front-matter block is kept byte for byte); a file
// whose line breaks are all CRLF is read as LF and written back with CRLF, and otherwise every
// line keeps its own ending ("\n", "\r\n" or a lone "\r", each of which ends a line). Never
// fails; draws random numbers, calls `claims`.
ParsedNote parse_markdown(std::string_view path, std::string_view content,
                          std::optional<std::string_view> existing_page_id, BlockIdClaims& claims,
                          bool managed_layout);

// The text of a note: the body alone when `map` has no entries; else "---\n", the map as block
// YAML in key order, "---\n\n" and the body. Never fails.
std::string compose_note_text(const nlohmann::json& map, std::string_view body);

// "weekly-review_notes" -> "Weekly Review Notes": "-" and "_" become blanks, words split at white
// space, each word's first character upper-cased (full Unicode mapping), words joined by a blank.
std::string title_from_file_stem(std::string_view stem);

// The title a file name gives: its stem (the name without its last "." and what follows; a name
// whose only "." leads is its own stem) through title_from_file_stem.
std::string title_from_path(std::string_view path);

// The first page-id comment's id in the text, else the first block-id comment's id, else nullopt.
std::optional<std::string> extract_id_comment(std::string_view text);

// The existing id when `claims` grants it, else a new "blk_" + 16 hex digits that it grants.
std::string assign_block_id(const std::optional<std::string>& existing, BlockIdClaims& claims);

// The text with every id comment (and the white space before it) removed, until none is left.
std::string remove_all_id_comments(std::string_view text);

// A block's content: its text with id comments removed, trimmed of white space at both ends.
// A code block's own text is never taken for an id comment: it is only trimmed.
std::string block_content(std::string_view block_text, std::string_view block_type);

}  // namespace halvo
