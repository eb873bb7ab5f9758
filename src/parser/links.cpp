/*
 * Turns a block's text into link records: the scan runs the three shared patterns in turn over the
 * same text and appends to the caller's list without clearing it. Offsets therefore rise within
 * one kind of link but not across the list.
 */
#include "parser/links.h"

#include "parser/white_space.h"

namespace halvo {

const Regex& WIKI_LINK_RE() {
    static const Regex re = Regex::must(R"((!?)\[\[([^\]|]+?)(?:\|[^\]]+?)?\]\])");
    return re;
}

const Regex& BLOCK_REF_RE() {
    static const Regex re = Regex::must(R"(\(\(([a-zA-Z0-9_-]+)\)\))");
    return re;
}

const Regex& TAG_RE() {
    static const Regex re = Regex::must(R"((?:^|\s)#([a-zA-Z][a-zA-Z0-9_/-]*))");
    return re;
}

void scan_block_links(std::string_view content, const std::string& source, std::vector<ParsedLink>& out) {
    // The patterns run only where their fixed characters occur.
    if (content.find("[[") != std::string_view::npos) {
        for (const auto& m : WIKI_LINK_RE().find_all(content)) {
            // The pattern matches the "!" too, so an embed is consumed whole and dropped here.
            if (m.group(1) == "!") continue;
            out.push_back({std::string(trim_white_space(m.group(2))), "wiki-link", source, m.start()});
        }
    }
    if (content.find("((") != std::string_view::npos) {
        for (const auto& m : BLOCK_REF_RE().find_all(content))
            out.push_back({std::string(m.group(1)), "block-ref", source, m.start()});
    }
    if (content.find('#') != std::string_view::npos) {
        // The match takes in the white space before "#", so in "a #b" the position is 1, not 2.
        for (const auto& m : TAG_RE().find_all(content))
            out.push_back({std::string(m.group(1)), "tag", source, m.start()});
    }
}

}  // namespace halvo
