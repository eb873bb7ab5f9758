/*
 * Checks which links scan_block_links finds in the content of one block, in which order and at
 * which offsets. The helper scan reduces the parsed links to small comparable values, which the
 * table then matches as whole lists, so a missing, extra or misplaced link fails the row. The
 * stream operator makes such a failure readable.
 */
#include "parser/links.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

struct Link {
    std::string target;
    std::string type;
    size_t position;
    bool operator==(const Link&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Link& l) {
    return os << "{" << l.target << ", " << l.type << ", " << l.position << "}";
}

// The source is the same for the whole call, so it is checked here and left out of Link.
std::vector<Link> scan(std::string_view content) {
    std::vector<ParsedLink> found;
    scan_block_links(content, "tmp_0", found);
    std::vector<Link> out;
    for (const auto& l : found) {
        EXPECT_EQ(l.source, "tmp_0");
        out.push_back({l.target, l.link_type, l.position});
    }
    return out;
}

TEST(ScanBlockLinks, Cases) {
    struct Case {
        const char* content;
        std::vector<Link> want;
    };
    // Links come by kind, not by place: wiki-links, then block references, then tags, so "#t ((r))
    // [[w]]" gives offsets 9, 3, 0. A tag needs the start of the text or a blank before it, and
    // its offset is that of the blank: "#middle" has its hash at 11 but is reported at 10.
    const Case cases[] = {
        {"see [[Other Page]]", {{"Other Page", "wiki-link", 4}}},
        {"![[image.png]] embed", {}},
        {"[[Target|shown text]]", {{"Target", "wiki-link", 0}}},
        {"[[   ]] blank", {{"", "wiki-link", 0}}},
        {"[[ padded ]]", {{"padded", "wiki-link", 0}}},
        {"ref ((blk_abc-1)) here", {{"blk_abc-1", "block-ref", 4}}},
        {"#start and #middle", {{"start", "tag", 0}, {"middle", "tag", 10}}},
        {"word#notatag url.com/#frag 9#no", {}},
        {"# heading text", {}},
        {"#1 #9lives", {}},
        {"#project/alpha-1 done", {{"project/alpha-1", "tag", 0}}},
        {"line\n#next", {{"next", "tag", 4}}},
        {"#include <stdio.h>", {{"include", "tag", 0}}},
        {"#t ((r)) [[w]]", {{"w", "wiki-link", 9}, {"r", "block-ref", 3}, {"t", "tag", 0}}},
        {"[[a]] [[b|c]] ![[d]]", {{"a", "wiki-link", 0}, {"b", "wiki-link", 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(scan(c.content), c.want);
    }
}

}  // namespace
}  // namespace halvo
