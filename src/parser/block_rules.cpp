#include "parser/block_rules.h"

#include "parser/blocks.h"
#include "parser/white_space.h"

namespace halvo {

namespace {

// Three tildes open a code block as three backquotes do, so no id comment goes into such a block's
// code or onto its closing line (where the line would no longer close it).
std::string_view fence_marker(std::string_view line) {
    std::string_view head = trim_leading_white_space(line);
    if (head.starts_with("```")) return "```";
    if (head.starts_with("~~~")) return "~~~";
    return {};
}

bool starts_with_fence(std::string_view line) { return !fence_marker(line).empty(); }

bool starts_with_quote(std::string_view line) { return trim_leading_white_space(line).starts_with(">"); }

size_t count_while(const std::vector<NoteLine>& lines, size_t from, bool (*keep)(std::string_view)) {
    size_t n = 0;
    while (from + n < lines.size() && keep(lines[from + n].text)) ++n;
    return n;
}

// A block closes at the next fence of its own kind: the other kind is code inside it.
size_t code_block_lines(const std::vector<NoteLine>& lines, size_t at) {
    std::string_view marker = fence_marker(lines[at].text);
    for (size_t i = at + 1; i < lines.size(); ++i)
        if (fence_marker(lines[i].text) == marker) return i - at + 1;
    return lines.size() - at;
}

// Cheap tests of the first character that rule a pattern out before it runs; they never rule out
// a line the pattern would match.
bool may_be_heading(std::string_view line) { return !line.empty() && line.front() == '#'; }

bool may_be_rule(std::string_view line) {
    return !line.empty() && (line.front() == '*' || line.front() == '-' || line.front() == '_');
}

bool may_be_list_item(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return false;
    unsigned char c = static_cast<unsigned char>(line[i]);
    // Non-ASCII may be Unicode white space or a digit of another script.
    return c == '-' || c == '*' || c == '+' || (c >= '0' && c <= '9') || c >= 0x80 || (c >= 0x0A && c <= 0x0D);
}

bool is_heading(std::string_view line) { return may_be_heading(line) && HEADING_RE().is_match(line); }

bool is_list_item(std::string_view line) { return may_be_list_item(line) && LIST_ITEM_RE().is_match(line); }

}  // namespace

bool continues_paragraph(std::string_view line) {
    return !is_blank(line) && !is_heading(line) && !starts_with_fence(line) && !starts_with_quote(line) &&
           !is_list_item(line);
}

bool continues_blockquote(std::string_view line) { return starts_with_quote(line); }

std::optional<BlockSpan> block_at(const std::vector<NoteLine>& lines, size_t at) {
    std::string_view line = lines[at].text;
    if (is_blank(line) || (may_be_rule(line) && RULE_RE().is_match(line))) return std::nullopt;
    if (starts_with_fence(line)) return BlockSpan{BlockKind::Code, code_block_lines(lines, at), 0};
    if (starts_with_quote(line))
        return BlockSpan{BlockKind::Blockquote, 1 + count_while(lines, at + 1, continues_blockquote), 0};
    if (auto m = may_be_heading(line) ? HEADING_RE().find(line) : std::nullopt) return BlockSpan{BlockKind::Heading, 1, m->group(1).size()};
    if (auto m = may_be_list_item(line) ? LIST_ITEM_RE().find(line) : std::nullopt) return BlockSpan{BlockKind::ListItem, 1, m->group(1).size() / 2 + 1};
    return BlockSpan{BlockKind::Paragraph, 1 + count_while(lines, at + 1, continues_paragraph), 0};
}

}  // namespace halvo
