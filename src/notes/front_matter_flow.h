// Edits inside a front-matter block that keep what the user wrote: a value replaced where it
// stands, a list keeping the items it still holds as they were written, an entry of a flow mapping
// set, added or removed with the rest of the mapping left byte for byte. Used by the one
// front-matter editor (front_matter_editor.h), which reads every result back before it keeps it.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "notes/front_matter_editor.h"
#include "yaml/flow_spans.h"
#include "yaml/yaml_writer.h"

namespace halvo {

// For each item of the list `wanted`, the index of the item of the list `held` that stays for it,
// or none for an item that is new. The items that stay are in order and as many as the two lists
// can share; past k_max_matched_cells compared pairs, only the items both lists start and end with
// stay, so a list of thousands costs no more than a list rewritten.
inline constexpr size_t k_max_matched_cells = size_t(1) << 20;
std::vector<std::optional<size_t>> matched_items(const nlohmann::json& held, const nlohmann::json& wanted);

// The text for the flow value at `span` of `text` that reads as `wanted`. A flow list becoming a
// list is edited in its own bytes: an item that goes takes one comma with it, as a mapping's entry
// does (edit_flow_mapping), and a new item goes after the item that stays before it (on a line of
// its own where commas lead the lines), or first; the items that stay (matched_items), the
// separators and every comment and blank line between them stay as written. New strings take
// double quotes when every item had them. `held` is the value the span reads as, or null when
// unknown; `eol` ends a line added. A list whose items the scanner cannot tell apart is written
// anew, or none when it holds a comment.
std::optional<std::string> flow_value_text(std::string_view text, yaml::TextSpan span, const nlohmann::json* held,
                                           const nlohmann::json& wanted, yaml::FlowStrings strings,
                                           std::string_view eol);

// Makes `edit` in the flow mapping whose "{" is at text[at]; `held` is the value its key holds
// (null when absent). A new entry goes last, after the separator the mapping already uses (or ", ",
// or a line break in `eol` and the indentation of its entries when that separator holds a
// comment); a comment after the last entry stays on its line, the new entry going on the next.
// An entry removed takes one comma with it and the lines it had to itself: the comma on its line,
// after it or before it where commas lead the lines; else the next one, or the one before it when
// it is last. Comments and blank lines around it stay. Keys and strings take double quotes when
// every key of the mapping has them. False, with `text` unchanged, when the scanner cannot read the
// mapping or a list it sets cannot take the edit (flow_value_text).
bool edit_flow_mapping(std::string& text, size_t at, const FrontMatterEdit& edit, const nlohmann::json* held,
                       std::string_view eol);

}  // namespace halvo
