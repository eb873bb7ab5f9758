// Which lines of a note body form which block.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "parser/note_lines.h"

namespace halvo {

enum class BlockKind { Heading, ListItem, Paragraph, Blockquote, Code };

struct BlockSpan {
    BlockKind kind;
    size_t line_count;  // lines from the first one, at least 1
    size_t level;       // heading: number of "#"; list item: indentation level from 1; else 0
};

// The block that starts at lines[at], or nullopt for a line that forms none (blank or a thematic
// break) and is copied as it is.
std::optional<BlockSpan> block_at(const std::vector<NoteLine>& lines, size_t at);

// Whether a line, read on its own, would continue a paragraph or a blockquote.
bool continues_paragraph(std::string_view line);
bool continues_blockquote(std::string_view line);

}  // namespace halvo
