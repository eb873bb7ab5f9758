#include "notes/front_matter_editor.h"

#include "parser/blocks.h"
#include "parser/frontmatter.h"
#include "notes/front_matter_flow.h"
#include "parser/note_lines.h"
#include "yaml/flow_spans.h"
#include "yaml/yaml_value.h"
#include "yaml/yaml_writer.h"

namespace halvo {

namespace {

constexpr std::string_view k_lone_cr_left_out =
    "holds a carriage return within a line and cannot take this change in its own lines";
constexpr std::string_view k_rewrite_left_out =
    "cannot take this change in its own lines, and written afresh it would change values not edited";
constexpr std::string_view k_comments_left_out =
    "cannot take this change in its own lines, and written afresh it would lose its comments";

// Whether `yaml` may hold a comment: a "#" first on a line or after a blank. A "#" so placed inside
// a quoted or block scalar counts too, so text written afresh never loses one.
bool may_hold_comment(std::string_view yaml) {
    for (size_t at = yaml.find('#'); at != std::string_view::npos; at = yaml.find('#', at + 1))
        if (at == 0 || std::string_view(" \t\r\n").find(yaml[at - 1]) != std::string_view::npos) return true;
    return false;
}

// A line of the YAML block with the ending it had, or the one it is written with.
struct BlockLine {
    std::string text;
    std::string_view ending;
};

// How finely an edit is made: in the value's own bytes, or by writing the whole entry anew.
enum class Reach { Values, Entries };

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

bool comment_line(std::string_view line) {
    const size_t first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line[first] == '#';
}

// A top-level mapping entry that starts on a line: its key as the reader keeps it, and where its
// value begins (just past the ":").
struct KeyLine {
    std::string key;
    size_t value_at = 0;
};

std::optional<KeyLine> top_level_key(std::string_view line) {
    if (line.empty()) return std::nullopt;
    char first = line[0];
    if (first == ' ' || first == '\t' || first == '#' || first == '-' || first == '{' || first == '[') return std::nullopt;
    size_t colon;
    std::string key;
    if (first == '"' || first == '\'') {
        const auto close = yaml::quoted_scalar_end(line, 0);
        if (!close) return std::nullopt;
        std::string_view inside = line.substr(1, *close - 2);
        // Only an escape needs the reader; a block may hold thousands of quoted keys.
        if (inside.find(first == '"' ? '\\' : '\'') == std::string_view::npos) {
            key = std::string(inside);
        } else {
            auto text = yaml::key_text_of(line.substr(0, *close));
            if (!text) return std::nullopt;
            key = std::move(*text);
        }
        colon = *close;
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
        key = raw == "~" || raw == "Null" || raw == "NULL" ? "null" : std::string(raw);
    }
    if (colon + 1 < line.size() && line[colon + 1] != ' ' && line[colon + 1] != '\t') return std::nullopt;
    return KeyLine{std::move(key), colon + 1};
}

// The line holding offset `at` of the lines from `first` on, joined with their endings.
size_t line_at(const std::vector<BlockLine>& lines, size_t first, size_t at) {
    size_t i = first;
    for (size_t offset = 0; i + 1 < lines.size(); ++i) {
        offset += lines[i].text.size() + lines[i].ending.size();
        if (at < offset) break;
    }
    return i;
}

// The last line of a flow collection that opens on the key line `first` and closes on a later one,
// or `first`. Its closing bracket may be at the margin, as may its items.
size_t flow_value_last_line(const std::vector<BlockLine>& lines, size_t first, const KeyLine& key) {
    const std::string& line = lines[first].text;
    const size_t value = line.find_first_not_of(" \t", key.value_at);
    if (value == std::string::npos || (line[value] != '[' && line[value] != '{')) return first;
    if (yaml::scan_flow_collection(line, value)) return first;
    std::string text;
    for (size_t i = first; i < lines.size(); ++i) text += lines[i].text + std::string(lines[i].ending);
    const auto flow = yaml::scan_flow_collection(text, value);
    return flow ? line_at(lines, first, flow->whole.end - 1) : first;
}

// [first, last) lines of the entry whose key line is `first`: the lines of a flow value that
// opens on it, then the lines indented under it. Blank and comment lines belong to it only between
// lines of its value: a list may hold an item commented out at the left edge, and what follows the
// value's last line separates it from the next key.
size_t entry_end(const std::vector<BlockLine>& lines, size_t first, const KeyLine& key) {
    size_t end = flow_value_last_line(lines, first, key) + 1;
    for (size_t i = end; i < lines.size(); ++i) {
        std::string_view text = lines[i].text;
        if (blank(text) || comment_line(text)) continue;
        if (text[0] != ' ' && text[0] != '\t' && text != "-" && !text.starts_with("- ")) break;
        end = i + 1;
    }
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

// A scalar as it stands after "key: " or "- ".
std::string scalar_line_text(const nlohmann::json& value) {
    std::string text = yaml::write(yaml::from_json(value));
    text.pop_back();  // its line break
    return text;
}

// Where the comment after the value on an entry's key line starts (with the blanks before it), or
// npos. `at` is where the value starts.
size_t comment_start(std::string_view line, size_t at) {
    const size_t value = line.find_first_not_of(" \t", at);
    if (value == std::string_view::npos) return std::string_view::npos;
    size_t end = value;
    if (line[value] == '#') return at;
    if (line[value] == '"' || line[value] == '\'') {
        end = yaml::quoted_scalar_end(line, value).value_or(std::string_view::npos);
    } else if (line[value] == '[' || line[value] == '{') {
        auto flow = yaml::scan_flow_collection(line, value);
        end = flow ? flow->whole.end : std::string_view::npos;
    } else {
        for (end = value; end < line.size(); ++end)
            if (line[end] == '#' && (line[end - 1] == ' ' || line[end - 1] == '\t')) break;
        while (line[end - 1] == ' ' || line[end - 1] == '\t') --end;
    }
    if (end >= line.size()) return std::string_view::npos;
    const size_t mark = line.find_first_not_of(" \t", end);
    return mark != std::string_view::npos && line[mark] == '#' && mark > end ? end : std::string_view::npos;
}

// The lines [first, end) joined with the endings between them.
std::string joined(const std::vector<BlockLine>& lines, size_t first, size_t end) {
    std::string out;
    for (size_t i = first; i < end; ++i) {
        out += lines[i].text;
        if (i + 1 < end) out += lines[i].ending;
    }
    return out;
}

std::string list_item_text(const nlohmann::json& item, yaml::FlowStrings strings) {
    if (item.is_string() && strings == yaml::FlowStrings::PlainWhenSafe) return scalar_line_text(item);
    if (item.is_string() || item.is_array() || item.is_object()) return yaml::write_flow(yaml::from_json(item), strings);
    return scalar_line_text(item);
}

// A block list of one-line items, [at + 1, end), made to hold `wanted`: the items that stay keep
// their lines, as do the comments and blank lines between them; a new item goes after the item
// that stays before it. False when an item takes more than one line or the items are not all at
// one indentation.
bool merge_block_list(std::vector<BlockLine>& lines, size_t at, size_t end, const nlohmann::json& held,
                      const nlohmann::json& wanted, std::string_view eol) {
    std::optional<std::string> indent;
    std::vector<size_t> item_lines;
    bool double_quoted = true;
    for (size_t i = at + 1; i < end; ++i) {
        std::string_view text = lines[i].text;
        if (blank(text) || comment_line(text)) continue;
        const size_t dash = text.find_first_not_of(' ');
        std::string_view item = text.substr(dash);
        if (item != "-" && !item.starts_with("- ")) return false;
        if (!indent) indent = std::string(text.substr(0, dash));
        if (text.substr(0, dash) != *indent) return false;
        item_lines.push_back(i);
        const size_t value = item.find_first_not_of(' ', 1);
        double_quoted = double_quoted && value != std::string_view::npos && item[value] == '"';
    }
    if (item_lines.empty() || item_lines.size() != held.size()) return false;
    const auto strings = double_quoted ? yaml::FlowStrings::DoubleQuoted : yaml::FlowStrings::PlainWhenSafe;
    const auto matched = matched_items(held, wanted);
    std::vector<bool> stays(held.size(), false);
    // New items by the item that stays before them (0: before the first item).
    std::vector<std::vector<size_t>> added_after(held.size() + 1);
    size_t after = 0;
    for (size_t j = 0; j < matched.size(); ++j) {
        if (matched[j]) {
            stays[*matched[j]] = true;
            after = *matched[j] + 1;
        } else {
            added_after[after].push_back(j);
        }
    }
    std::vector<BlockLine> region;
    const auto add = [&](size_t slot) {
        for (size_t j : added_after[slot]) region.push_back({*indent + "- " + list_item_text(wanted[j], strings), eol});
    };
    size_t item = 0;
    for (size_t i = at + 1; i < end; ++i) {
        if (item < item_lines.size() && i == item_lines[item]) {
            if (item == 0) add(0);
            if (stays[item]) region.push_back(lines[i]);
            add(++item);
        } else {
            region.push_back(lines[i]);
        }
    }
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at + 1), lines.begin() + static_cast<std::ptrdiff_t>(end));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at + 1), region.begin(), region.end());
    return true;
}

// Sets the value of the entry [at, end) in the value's own bytes, keeping the key's spelling and the
// comment after the value. False when it cannot: a block value other than a list of one-line
// items, a scalar written over several lines, a block scalar, an anchor, tag or alias.
bool set_value_in_place(std::vector<BlockLine>& lines, size_t at, size_t end, const KeyLine& key,
                        const nlohmann::json* held, const nlohmann::json& wanted, std::string_view eol) {
    std::string entry = joined(lines, at, end);
    const size_t value = entry.find_first_not_of(" \t", key.value_at);
    if (value == std::string::npos || value >= lines[at].text.size() || entry[value] == '#')
        return wanted.is_array() && held && held->is_array() && merge_block_list(lines, at, end, *held, wanted, eol);
    const char first = entry[value];
    yaml::TextSpan span{value, value};
    if (first == '[' || first == '{') {
        auto flow = yaml::scan_flow_collection(entry, value);
        if (!flow) return false;
        span.end = flow->whole.end;
    } else if (first == '"' || first == '\'') {
        auto close = yaml::quoted_scalar_end(entry, value);
        if (!close) return false;
        span.end = *close;
    } else if (std::string_view("&!*|>").find(first) != std::string_view::npos || end - at > 1) {
        return false;
    } else {
        const size_t comment = comment_start(entry, key.value_at);
        span.end = comment == std::string::npos ? entry.find_last_not_of(" \t") + 1 : comment;
    }
    if (yaml::skip_blanks_and_comments(entry, span.end) != entry.size()) return false;
    std::string text;
    if (wanted.is_array() || wanted.is_object()) {
        // A scalar that becomes a list is written as a block list under its key.
        if (first != '[' && first != '{') return false;
        auto value_text = flow_value_text(entry, span, held, wanted, yaml::FlowStrings::PlainWhenSafe, eol);
        if (!value_text) return false;
        text = std::move(*value_text);
    } else {
        text = scalar_line_text(wanted);
    }
    entry.replace(span.begin, span.end - span.begin, text);
    lines[at].text = std::move(entry);
    lines[at].ending = lines[end - 1].ending;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at + 1), lines.begin() + static_cast<std::ptrdiff_t>(end));
    return true;
}

// False, with `lines` unchanged, when the entry written anew would lose a comment within its value.
bool edit_block_entry(std::vector<BlockLine>& lines, const FrontMatterEdit& edit, const nlohmann::json* held,
                      std::string_view eol, Reach reach) {
    size_t at = lines.size();
    std::optional<KeyLine> key;
    for (size_t i = 1; i < lines.size() && !key; ++i) {
        key = top_level_key(lines[i].text);
        at = i;
        // The lines of a flow value are no keys, even at the margin.
        if (key && key->key != edit.key) {
            i = flow_value_last_line(lines, i, *key);
            key.reset();
        }
    }
    if (!key) {
        if (edit.value) {
            auto added = entry_lines(edit.key, *edit.value, eol);
            lines.insert(lines.end(), added.begin(), added.end());
        }
        return true;
    }
    const size_t end = entry_end(lines, at, *key);
    if (edit.value && reach == Reach::Values && set_value_in_place(lines, at, end, *key, held, *edit.value, eol))
        return true;
    std::vector<BlockLine> replacement;
    if (edit.value) {
        replacement = entry_lines(edit.key, *edit.value, eol);
        // The comment after the old value stays on the entry's first line; one within a value of
        // several lines (a flow list's) has no place in the new one.
        const size_t comment = comment_start(lines[at].text, key->value_at);
        if (end - at > 1 && (may_hold_comment(std::string_view(lines[at].text).substr(0, comment)) ||
                             may_hold_comment(joined(lines, at + 1, end))))
            return false;
        if (comment != std::string::npos) replacement.front().text += lines[at].text.substr(comment);
    }
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.begin() + static_cast<std::ptrdiff_t>(end));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), replacement.begin(), replacement.end());
    return true;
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

const nlohmann::json* held_value(const nlohmann::json& map, const std::string& key) {
    auto found = map.find(key);
    return found == map.end() ? nullptr : &*found;
}

// The block's YAML after the edits, none when its flow mapping cannot be read or an entry cannot
// take its edit without losing a comment. Line 0 is what follows the opening dashes on their own
// line; it is never an entry.
std::optional<std::string> edited_yaml(std::vector<BlockLine> lines, const nlohmann::json& old_map,
                                       const std::vector<FrontMatterEdit>& edits, Reach reach) {
    // New lines take the opening line's ending.
    const std::string_view eol = lines[0].ending;
    size_t first = 1;
    while (first < lines.size() && (blank(lines[first].text) || comment_line(lines[first].text))) ++first;
    const bool flow = first < lines.size() && lines[first].text.starts_with('{');
    std::string flow_text;
    if (flow)
        for (size_t i = 1; i < lines.size(); ++i) flow_text += lines[i].text + std::string(lines[i].ending);
    for (const auto& edit : edits) {
        const nlohmann::json* held = held_value(old_map, edit.key);
        if (edit.value && held && *held == *edit.value) continue;
        if (!flow) {
            if (!edit_block_entry(lines, edit, held, eol, reach)) return std::nullopt;
        } else if (!edit_flow_mapping(flow_text, yaml::skip_blanks_and_comments(flow_text, 0), edit, held, eol)) {
            return std::nullopt;
        }
    }
    std::string out = flow ? lines[0].text + std::string(lines[0].ending) + flow_text : std::string();
    if (!flow)
        for (const auto& line : lines) out += line.text + std::string(line.ending);
    return out;
}

std::optional<std::string> edit_in_place(std::string_view original, const FrontMatterSpan& span,
                                         const nlohmann::json& old_map, const std::vector<FrontMatterEdit>& edits,
                                         std::string_view body, Reach reach) {
    std::vector<BlockLine> lines = block_lines(original.substr(span.yaml_begin, span.yaml_end + 1 - span.yaml_begin),
                                               lone_cr_in_front_matter_of(original));
    const std::string_view eol = lines[0].ending;
    auto yaml = edited_yaml(std::move(lines), old_map, edits, reach);
    if (!yaml) return std::nullopt;
    std::string out(original.substr(0, span.yaml_begin));
    out += *yaml;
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
        // Each edit in its value's own bytes first; failing that, each entry written anew.
        for (Reach reach : {Reach::Values, Reach::Entries}) {
            auto edited = edit_in_place(original, *span, fm.map, edits, body, reach);
            if (!edited) continue;
            FrontMatter check = parse_frontmatter(*edited);
            if (check.block == FrontMatterBlock::Mapping && check.map == wanted) return {std::move(*edited), std::nullopt};
        }
        if (holds_lone_cr_in_line(original, *span))
            return {with_block_kept(original, *span, body), std::string(k_lone_cr_left_out)};
        // Written from the map, a value not edited would lose its spelling ("01234" reads as 1234),
        // and the block its comments and order.
        if (!holds_only_changed_values(fm.map, wanted))
            return {with_block_kept(original, *span, body), std::string(k_rewrite_left_out)};
        if (may_hold_comment(original.substr(span->yaml_begin, span->yaml_end - span->yaml_begin)))
            return {with_block_kept(original, *span, body), std::string(k_comments_left_out)};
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
