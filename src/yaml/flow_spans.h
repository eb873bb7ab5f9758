// Where the parts of a YAML flow collection ("[a, b]", "{k: v}") and of a quoted scalar lie in a
// text, so that one value can be replaced and every byte around it kept.
//
// The scanner reads the flow syntax front matter is written in: plain, quoted and nested values,
// comments, anchors, tags and aliases before or as a value, a trailing comma, keys written like JSON
// ("k":v). It answers none for what it does not read (explicit "?" keys, a "k: v" pair inside a
// sequence, an unclosed collection, nesting past k_max_depth); its answer is a guide for an edit
// that is read back, not a check that the text is valid YAML.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::yaml {

// [begin, end) offsets into the scanned text.
struct TextSpan {
    size_t begin = 0;
    size_t end = 0;
};

// A sequence item is its `value`. A mapping entry has its `key` and, when written with ":", its
// `value` (empty when nothing follows the ":"); "{a}" has no value.
struct FlowEntry {
    TextSpan key;
    std::optional<TextSpan> value;
};

struct FlowCollection {
    bool mapping = false;
    TextSpan whole;  // from the opening bracket to just past the closing one
    std::vector<FlowEntry> entries;
    bool holds_comment = false;  // a comment anywhere inside, nested collections included
};

// The collection whose opening "[" or "{" is at text[at], or none (above).
std::optional<FlowCollection> scan_flow_collection(std::string_view text, size_t at);

// The offset just past the quoted scalar whose opening quote is at text[at] ('...' with '' for a
// quote, "..." with backslash escapes), or none when it does not close.
std::optional<size_t> quoted_scalar_end(std::string_view text, size_t at);

// The offset of the first byte at or after `at` that is neither a blank, a line break nor part of a
// comment.
size_t skip_blanks_and_comments(std::string_view text, size_t at);

// A mapping key's text as the reader keeps it: a quoted key decoded, a plain one as written ("null"
// for a plain null). None for a quoted key that does not read as one string.
std::optional<std::string> key_text_of(std::string_view written);

}  // namespace halvo::yaml
