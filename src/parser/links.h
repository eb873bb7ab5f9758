// Wiki links, block references and inline tags found in a block's content.
//
// Thread safety: the patterns are compiled once on first use, then only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/regex.h"

namespace halvo {

struct ParsedLink {
    std::string target;
    std::string link_type;  // "wiki-link", "block-ref" or "tag"
    std::string source;     // key of the block it was found in, or "page" for a front-matter tag
    size_t position = 0;    // byte offset of the whole match in the block's content
};

// "[[target]]" or "[[target|alias]]", optionally preceded by "!" (an embed): group 1 is the "!",
// group 2 the target.
const Regex& WIKI_LINK_RE();
// "((id))": group 1 is the id.
const Regex& BLOCK_REF_RE();
// "#name" at the start or after white space: group 1 is the name.
const Regex& TAG_RE();

// Appends the links of one block's content: its wiki links (embeds give none; targets trimmed),
// then its block references, then its tags, each group left to right.
void scan_block_links(std::string_view content, const std::string& source, std::vector<ParsedLink>& out);

}  // namespace halvo
