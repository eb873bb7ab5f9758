#include "notes/front_matter_editor.h"

#include "parser/blocks.h"
#include "parser/frontmatter.h"
#include "parser/note_lines.h"
#include "yaml/yaml_value.h"
#include "yaml/yaml_writer.h"

namespace halvo {

namespace {

constexpr std::string_view k_lone_cr_left_out =
    "holds a carriage return within a line and cannot take this change in its own lines";
constexpr std::string_view k_rewrite_left_out =
    "cannot take this change in its own lines, and written afresh it would change values not edited";

// A line of the YAML block with the ending it had, or the one it is written with.
struct BlockLine {
    std::string text;
    std::string_view ending;
};

// The key of a top-level mapping entry that starts on this line, or none.
std::optional<std::string> top_level_key(std::string_view line) {
    if (line.empty()) return std::nullopt;
    char first = line[0];
    if (first == ' ' || first == '\t' || first == '#' || first == '-' || first == '{' || first == '[') return std::nullopt;
    size_t colon;
    std::string key;
    if (first == '"' || first == '\'') {
        size_t close = line.find(first, 1);
        if (close == std::string_view::npos) return std::nullopt;
        key = std::string(line.substr(1, close - 1));
        if (first == '"' && key.find('\\') != std::string::npos) return std::nullopt;
        colon = close + 1;
        while (colon < line.size() && line[colon] == ' ') ++colon;
        if (colon >= line.size() || line[colon] != ':') return std::nullopt;
    } else {
        colon = std::string_view::npos;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t')) {
                colon = i;
                break;
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view raw = line.substr(0, colon);
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
        key = std::string(raw);
    }
    if (colon + 1 < line.size() && line[colon + 1] != ' ' && line[colon + 1] != '\t') return std::nullopt;
    return key;
}

bool continues_entry(std::string_view line) {
    return line.empty() || line[0] == ' ' || line[0] == '\t' || line == "-" || line.starts_with("- ");
}

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

// [first, last) lines of the entry whose key line is `first`: its value's lines, trailing blank
// lines left out (they separate, they do not belong).
size_t entry_end(const std::vector<BlockLine>& lines, size_t first) {
    size_t end = first + 1;
    while (end < lines.size() && continues_entry(lines[end].text)) ++end;
    while (end > first + 1 && blank(lines[end - 1].text)) --end;
    return end;
}

std::vector<BlockLine> entry_lines(const std::string& key, const nlohmann::json& value, std::string_view eol) {
    std::vector<yaml::Entry> entries;
    entries.push_back({key, yaml::from_json(value)});
    const std::string yaml_text = yaml::write(yaml::Value::mapping(std::move(entries)));
    std::vector<BlockLine> out;
    for (const NoteLine& line : split_note_lines(yaml_text))
        if (!line.ending.empty() || !line.text.empty()) out.push_back({std::string(line.text), eol});
    return out;
}

// The lines of `yaml`, which ends in the line ending before the closing "---", with their endings,
// cut where the reader of the block cuts them (lone_cr_in_front_matter_of).
std::vector<BlockLine> block_lines(std::string_view yaml, LoneCr lone_cr) {
    std::vector<BlockLine> lines;
    for (const NoteLine& line : split_note_lines(yaml, lone_cr)) lines.push_back({std::string(line.text), line.ending});
    lines.pop_back();  // the empty rest after that last ending
    return lines;
}

// The line breaks between the closing "---" and the body as the file has them, so a save keeps a
// note's spacing; a note that had no body gets a blank line before its new one.
std::string break_before_body(std::string_view original, const FrontMatterSpan& span, std::string_view eol) {
    const size_t closing_end = span.yaml_end + 4;  // past the closing "---"
    if (span.body_begin >= original.size() || span.body_begin <= closing_end) return std::string(eol) + std::string(eol);
    return std::string(original.substr(closing_end, span.body_begin - closing_end));
}

std::string edit_in_place(std::string_view original, const FrontMatterSpan& span, const nlohmann::json& old_map,
                          const std::vector<FrontMatterEdit>& edits, std::string_view body) {
    // Line 0 is what follows the opening dashes on their own line; it is never an entry.
    std::vector<BlockLine> lines = block_lines(original.substr(span.yaml_begin, span.yaml_end + 1 - span.yaml_begin),
                                               lone_cr_in_front_matter_of(original));
    // New lines take the opening line's ending.
    const std::string_view eol = lines[0].ending;
    for (const auto& edit : edits) {
        auto existing = old_map.find(edit.key);
        if (edit.value && existing != old_map.end() && *existing == *edit.value) continue;
        size_t at = lines.size();
        for (size_t i = 1; i < lines.size(); ++i) {
            if (top_level_key(lines[i].text) == edit.key) {
                at = i;
                break;
            }
        }
        std::vector<BlockLine> replacement;
        if (edit.value) replacement = entry_lines(edit.key, *edit.value, eol);
        if (at == lines.size()) {
            if (edit.value) lines.insert(lines.end(), replacement.begin(), replacement.end());
            continue;
        }
        size_t end = entry_end(lines, at);
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.begin() + static_cast<std::ptrdiff_t>(end));
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), replacement.begin(), replacement.end());
    }
    std::string out(original.substr(0, span.yaml_begin));
    for (const auto& line : lines) {
        out += line.text;
        out += line.ending;
    }
    out += "---";
    out += break_before_body(original, span, eol);
    out += body;
    return out;
}

}  // namespace

nlohmann::json apply_front_matter_edits(nlohmann::json map, const std::vector<FrontMatterEdit>& edits) {
    if (!map.is_object()) map = nlohmann::json::object();
    for (const auto& edit : edits) {
        if (edit.value) {
            map[edit.key] = *edit.value;
        } else {
            map.erase(edit.key);
        }
    }
    return map;
}

namespace {

// The note with its block kept byte for byte and `body` after it.
std::string with_block_kept(std::string_view original, const FrontMatterSpan& span, std::string_view body) {
    std::string out(original.substr(0, span.yaml_end + 4));
    out += break_before_body(original, span, line_ending_of(original));
    out += body;
    return out;
}

// Whether the block holds a "\r" that is part of its line (lone_cr_in_front_matter_of): written
// afresh, it would become an escape, and its value would no longer read as it was written.
bool holds_lone_cr_in_line(std::string_view original, const FrontMatterSpan& span) {
    if (lone_cr_in_front_matter_of(original) == LoneCr::EndsLine) return false;
    for (size_t at = original.find('\r', span.yaml_begin); at < span.yaml_end; at = original.find('\r', at + 1))
        if (original[at + 1] != '\n') return true;
    return false;
}

// Whether every value of the edited block is new or changed: written afresh from its map, such a
// block then spells anew no value it held before (one set to what it was counts as held).
bool holds_only_changed_values(const nlohmann::json& old_map, const nlohmann::json& wanted) {
    for (const auto& [key, value] : wanted.items()) {
        const auto held = old_map.find(key);
        if (held != old_map.end() && *held == value) return false;
    }
    return true;
}

struct Edited {
    std::string text;
    std::optional<std::string> left_out_because;
};

Edited edit(std::string_view original, const std::vector<FrontMatterEdit>& edits, std::string_view body) {
    FrontMatter fm = parse_frontmatter(original);
    const auto span = find_frontmatter(original);
    if (fm.block == FrontMatterBlock::Unreadable && span)
        return {with_block_kept(original, *span, body), "cannot be read (" + fm.unreadable_reason + ")"};
    nlohmann::json wanted = apply_front_matter_edits(fm.map, edits);
    if (fm.block == FrontMatterBlock::Mapping && span) {
        std::string edited = edit_in_place(original, *span, fm.map, edits, body);
        FrontMatter check = parse_frontmatter(edited);
        if (check.block == FrontMatterBlock::Mapping && check.map == wanted) return {std::move(edited), std::nullopt};
        if (holds_lone_cr_in_line(original, *span))
            return {with_block_kept(original, *span, body), std::string(k_lone_cr_left_out)};
        // Written from the map, a value not edited would lose its spelling ("01234" reads as 1234),
        // and the block its comments and order.
        if (!holds_only_changed_values(fm.map, wanted))
            return {with_block_kept(original, *span, body), std::string(k_rewrite_left_out)};
    }
    // Written afresh: the mark stays first and the block takes the file's line ending.
    std::string out(original.starts_with(k_byte_order_mark) ? k_byte_order_mark : std::string_view());
    const std::string block = compose_note_text(wanted, "");
    out += lf_to_line_ending(block, line_ending_of(original));
    out += body;
    return {std::move(out), std::nullopt};
}

}  // namespace

std::string edit_note_text(std::string_view original, const std::vector<FrontMatterEdit>& edits,
                           std::string_view body) {
    return edit(original, edits, body).text;
}

std::optional<std::string> front_matter_edits_left_out(std::string_view original,
                                                       const std::vector<FrontMatterEdit>& edits) {
    return edit(original, edits, {}).left_out_because;
}

}  // namespace halvo
