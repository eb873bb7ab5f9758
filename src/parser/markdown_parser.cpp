#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/sha256.h"
#include "core/uuid.h"
#include "parser/block_rules.h"
#include "parser/blocks.h"
#include "parser/note_lines.h"
#include "parser/white_space.h"

namespace halvo {

namespace {

// Refuses ids an earlier block of this parse took before asking the caller's claims, so callers
// need to know only about other pages.
class NoteClaims final : public BlockIdClaims {
public:
    explicit NoteClaims(BlockIdClaims& outer) : m_outer(outer) {}
    bool claim(std::string_view id) override {
        std::string key(id);
        if (m_taken.contains(key) || !m_outer.claim(id)) return false;
        m_taken.insert(std::move(key));
        return true;
    }

private:
    BlockIdClaims& m_outer;
    std::unordered_set<std::string> m_taken;
};

const char* type_name(BlockKind kind) {
    switch (kind) {
        case BlockKind::Heading: return "heading";
        case BlockKind::ListItem: return "list-item";
        case BlockKind::Paragraph: return "paragraph";
        case BlockKind::Blockquote: return "blockquote";
        case BlockKind::Code: return "code";
    }
    return "paragraph";
}

std::string remove_id_comments(std::string_view line) {
    if (line.find("<!--") == std::string_view::npos) return std::string(line);
    return remove_all_id_comments(line);
}

std::string strip_id_comments(std::string_view line) {
    return std::string(trim_trailing_white_space(remove_id_comments(line)));
}

std::string with_id_comment(std::string_view line, const std::string& id) {
    return strip_id_comments(line) + " <!-- id:" + id + " -->";
}

struct LevelEntry {
    size_t level;
    std::string key;
};

class BlockWalk {
public:
    // `eol` ends a line the walk adds after the body's last line, which has no ending of its own.
    BlockWalk(BlockIdClaims& claims, std::string_view eol) : m_claims(claims), m_eol(eol) {}

    void run(const std::vector<NoteLine>& lines) {
        for (size_t i = 0; i < lines.size();) {
            auto span = block_at(lines, i);
            if (!span) {
                m_out.push_back({std::string(lines[i].text), lines[i].ending});
                ++i;
                continue;
            }
            add_block(lines, i, *span);
            i += span->line_count;
        }
    }

    std::vector<ParsedBlock>& blocks() { return m_blocks; }
    const std::vector<OutputLine>& output() const { return m_out; }

private:
    void add_block(const std::vector<NoteLine>& lines, size_t first, const BlockSpan& span) {
        std::string text;
        for (size_t i = first; i < first + span.line_count; ++i) {
            if (i > first) text += '\n';
            text += lines[i].text;
        }
        ParsedBlock block;
        block.block_type = type_name(span.kind);
        // A code block's text is the user's verbatim content, never a carrier of our ids.
        auto existing = span.kind == BlockKind::Code ? std::nullopt : extract_id_comment(text);
        block.id = assign_block_id(existing, m_claims);
        block.content = block_content(text, block.block_type);
        block.position = m_blocks.size();
        block.key = "tmp_" + std::to_string(block.position);
        if (span.kind == BlockKind::Heading || span.kind == BlockKind::ListItem) place_in_outline(block, span.level);
        write_lines(lines, first, span, block.id);
        m_blocks.push_back(std::move(block));
    }

    void place_in_outline(ParsedBlock& block, size_t level) {
        while (!m_stack.empty() && m_stack.back().level >= level) m_stack.pop_back();
        if (!m_stack.empty()) block.parent = m_stack.back().key;
        m_stack.push_back({level, block.key});
        block.depth = level;
    }

    void write_lines(const std::vector<NoteLine>& lines, size_t first, const BlockSpan& span, const std::string& id) {
        size_t last = first + span.line_count - 1;
        if (span.kind == BlockKind::Code) {
            for (size_t i = first; i <= last; ++i) m_out.push_back({std::string(lines[i].text), lines[i].ending});
            return;
        }
        for (size_t i = first; i < last; ++i) {
            // Other lines keep their trailing white space: two trailing blanks are a hard line break.
            std::string kept = remove_id_comments(lines[i].text);
            // A line that held only an id comment would, left empty, split the block in two.
            if (kept.size() != lines[i].text.size() && is_blank(kept)) continue;
            m_out.push_back({std::move(kept), lines[i].ending});
        }
        std::string tagged = with_id_comment(lines[last].text, id);
        if (span.kind == BlockKind::Paragraph && !continues_paragraph(tagged)) {
            // A last line that is a bare marker ("#", "-", "1.") would read as a heading or list
            // item once the comment follows it; the comment goes on a line of its own instead.
            const std::string_view ending = lines[last].ending;
            m_out.push_back({strip_id_comments(lines[last].text), ending.empty() ? m_eol : ending});
            m_out.push_back({" <!-- id:" + id + " -->", ending});
            return;
        }
        m_out.push_back({std::move(tagged), lines[last].ending});
    }

    BlockIdClaims& m_claims;
    std::string_view m_eol;
    std::vector<ParsedBlock> m_blocks;
    std::vector<OutputLine> m_out;
    std::vector<LevelEntry> m_stack;
};

// Outside the managed layout a new page's id derives from its path, so every index of one vault
// agrees on it. A page renamed by a save keeps its id, and with it every reference to the note, so
// the id its old path derives may be taken: the next candidates hash the path with a counter after
// a NUL, which no path text holds, so no other path derives them either.
std::string new_page_id(std::string_view path, std::optional<std::string_view> existing, BlockIdClaims& claims,
                        bool managed_layout) {
    if (existing) return std::string(*existing);
    for (uint64_t attempt = 0;; ++attempt) {
        std::string id;
        if (managed_layout)
            id = "pg_" + uuid_v4_hex16();
        else if (attempt == 0)
            id = "pg_" + sha256_hex(path);
        else
            id = "pg_" + sha256_hex(std::string(path) + '\0' + std::to_string(attempt));
        if (claims.claim(id)) return id;
    }
}

std::vector<ParsedLink> collect_links(const FrontMatter& fm, const std::vector<ParsedBlock>& blocks) {
    std::vector<ParsedLink> links;
    auto tags = fm.map.find("tags");
    for (auto& tag : frontmatter_tags(tags == fm.map.end() ? nullptr : &*tags))
        links.push_back({std::move(tag), "tag", "page", 0});
    for (const auto& block : blocks)
        if (block.key != "page") scan_block_links(block.content, block.key, links);
    return links;
}

std::string rewritten_text(std::string_view source, const FrontMatter& fm, const std::string& new_body) {
    // Ids live in the body only. The front matter is the user's: re-emitting it from the parsed
    // map would drop its comments, re-order its keys and change values such as "01234", "0x1F" or
    // a 20-digit integer. It stays byte for byte, with what separates it from the body.
    return std::string(source.substr(0, source.size() - fm.body.size())) + new_body;
}

}  // namespace

ParsedNote parse_markdown(std::string_view path, std::string_view content,
                          std::optional<std::string_view> existing_page_id, BlockIdClaims& claims,
                          bool managed_layout) {
    bool crlf_file = uses_crlf_throughout(content);
    std::string lf_content = crlf_file ? crlf_to_lf(content) : std::string();
    std::string_view source = crlf_file ? std::string_view(lf_content) : content;

    FrontMatter fm = parse_frontmatter(source);
    ParsedNote note;
    note.file_path = std::string(path);
    note.title = fm.title ? *fm.title : title_from_path(path);

    // The page claims its id first: a block whose comment carries that id draws another.
    NoteClaims note_claims(claims);
    ParsedBlock page;
    page.key = "page";
    page.id = new_page_id(path, existing_page_id, note_claims, managed_layout);

    BlockWalk walk(note_claims, line_ending_of(source));
    walk.run(split_note_lines(fm.body));

    page.content = note.title;
    page.block_type = "page";
    note.blocks.reserve(walk.blocks().size() + 1);
    note.blocks.push_back(std::move(page));
    for (auto& block : walk.blocks()) note.blocks.push_back(std::move(block));

    note.links = collect_links(fm, note.blocks);
    for (const auto& [key, value] : fm.map.items()) flatten_property(note.properties, key, value);

    if (managed_layout) {
        note.text = rewritten_text(source, fm, join_note_lines(walk.output()));
        if (crlf_file) note.text = lf_to_crlf(note.text);
    } else {
        note.text = std::string(content);
    }
    return note;
}

}  // namespace halvo
