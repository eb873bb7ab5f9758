// A note's YAML front matter: splitting it from the body, its tags, and its entries flattened into
// properties.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo {

// What stood at the top of the note.
enum class FrontMatterBlock {
    Absent,      // no front-matter block: the body is the whole text
    Mapping,     // a block whose YAML is one mapping: `map` holds it
    Unreadable,  // a block whose YAML did not parse or is not a mapping: `map` is empty, but the
                 // block is still kept out of the body
};

struct FrontMatter {
    std::string body;                  // the text after the front matter (all of it when absent)
    nlohmann::json map = nlohmann::json::object();  // always an object; keys in byte order
    std::optional<std::string> title;  // "title" when it is a string, unchanged
    FrontMatterBlock block = FrontMatterBlock::Absent;
    // Why an Unreadable block cannot be read: the YAML reader's text (its line numbers counted from
    // the note's first line), or "not a mapping".
    std::string unreadable_reason;
};

// A byte-order mark some editors put first in a file; a note's text begins after it.
inline constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

// Where the front-matter block lies in a note's text, as offsets into it.
struct FrontMatterSpan {
    size_t yaml_begin = 0;  // just after the opening "---"
    size_t yaml_end = 0;    // at the last byte of the line ending before the closing "---"
    size_t body_begin = 0;  // after the closing "---" and the line breaks that follow it
};

// The block: after a byte-order mark and any line breaks at the start, a line starting with "---",
// the YAML, and the first later line starting with "---" (whatever follows those three dashes on
// the closing line begins the body). "\n" and "\r\n" end a line, and so does a lone "\r" in a
// file without "\n" (lone_cr_in_front_matter_of), so a block written in the file's own line
// ending is found again. None when the text has no block.
std::optional<FrontMatterSpan> find_frontmatter(std::string_view text);

// Splits off the front matter found by find_frontmatter. The YAML reader gets the block's lines as
// written, so a lone "\r" in a file that has "\n" stays in its value; an old Mac block (no "\n")
// is read with its line ends taken as "\n". Without a block the body is the text after any
// byte-order mark. Never fails.
FrontMatter parse_frontmatter(std::string_view text);

// The tags of a front matter's "tags" entry (null when absent): a string is split at "," with each
// piece trimmed and empty pieces dropped; a list gives its string items unchanged; anything else
// gives none.
std::vector<std::string> frontmatter_tags(const nlohmann::json* value);

struct ParsedProperty {
    std::string key;
    std::string value;
    std::string value_type;  // "boolean", "number", "string" or "array"
};

// Appends the properties of one front-matter entry: booleans as "true"/"false", numbers as JSON
// prints them, strings unchanged, lists as compact JSON; a mapping recurses with keys joined by
// "." (in key order); null gives nothing.
void flatten_property(std::vector<ParsedProperty>& out, const std::string& key, const nlohmann::json& value);

}  // namespace halvo
