#include "parser/frontmatter.h"

#include "core/json_reader.h"
#include "parser/note_lines.h"
#include "parser/white_space.h"
#include "yaml/yaml_reader.h"

namespace halvo {

namespace {

// Line breaks as the file has them: "\n", "\r\n", and a lone "\r" where it ends lines.
size_t skip_line_breaks(std::string_view text, size_t at, LoneCr lone_cr) {
    for (;;) {
        if (text.substr(at, 2) == "\r\n") {
            at += 2;
        } else if (text.substr(at, 1) == "\n" || (lone_cr == LoneCr::EndsLine && text.substr(at, 1) == "\r")) {
            at += 1;
        } else {
            return at;
        }
    }
}

// The last byte of the first line ending at or after `from` that is followed by "---", or npos.
size_t closing_line_break(std::string_view text, size_t from, LoneCr lone_cr) {
    const char* breaks = lone_cr == LoneCr::EndsLine ? "\r\n" : "\n";
    for (size_t at = text.find_first_of(breaks, from); at != std::string_view::npos;
         at = text.find_first_of(breaks, at + 1)) {
        if (text.substr(at, 2) == "\r\n") ++at;
        if (text.substr(at + 1, 3) == "---") return at;
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<FrontMatterSpan> find_frontmatter(std::string_view text) {
    const LoneCr lone_cr = lone_cr_in_front_matter_of(text);
    const size_t start =
        skip_line_breaks(text, text.starts_with(k_byte_order_mark) ? k_byte_order_mark.size() : 0, lone_cr);
    if (text.substr(start, 3) != "---") return std::nullopt;
    const size_t yaml_begin = start + 3;
    const size_t close = closing_line_break(text, yaml_begin, lone_cr);
    if (close == std::string_view::npos) return std::nullopt;
    return FrontMatterSpan{yaml_begin, close, skip_line_breaks(text, close + 4, lone_cr)};
}

FrontMatter parse_frontmatter(std::string_view text) {
    FrontMatter out;
    const auto span = find_frontmatter(text);
    if (!span) {
        out.body = std::string(text.starts_with(k_byte_order_mark) ? text.substr(k_byte_order_mark.size()) : text);
        return out;
    }
    out.body = std::string(text.substr(span->body_begin));
    const LoneCr lone_cr = lone_cr_in_front_matter_of(text);
    // Up to the line break before the closing line, without it.
    std::string_view yaml_lines = text.substr(span->yaml_begin, span->yaml_end - span->yaml_begin);
    if (yaml_lines.ends_with('\r') && text[span->yaml_end] == '\n') yaml_lines.remove_suffix(1);
    // Where a lone "\r" is part of its line the reader gets the lines as they are (it reads "\r\n"
    // itself); an old Mac block has its line ends made "\n".
    std::string yaml_text = lone_cr == LoneCr::EndsLine ? line_endings_to_lf(yaml_lines) : std::string(yaml_lines);
    // The YAML starts on the opening line: blank lines before it keep the reader's line numbers
    // those of the note.
    const size_t lines_before = split_note_lines(text.substr(0, span->yaml_begin), lone_cr).size() - 1;
    if (lines_before > 0) yaml_text.insert(0, lines_before, '\n');

    auto parsed = yaml::parse(yaml_text);
    if (!parsed.ok() || !parsed->is_mapping()) {
        out.block = FrontMatterBlock::Unreadable;
        out.unreadable_reason = parsed.ok() ? "not a mapping" : parsed.error().message();
        return out;
    }
    out.block = FrontMatterBlock::Mapping;
    out.map = yaml::to_json(*parsed);
    auto title = out.map.find("title");
    if (title != out.map.end() && title->is_string()) out.title = title->get<std::string>();
    return out;
}

std::vector<std::string> frontmatter_tags(const nlohmann::json* value) {
    std::vector<std::string> tags;
    if (!value) return tags;
    if (value->is_string()) {
        std::string_view all = value->get_ref<const std::string&>();
        size_t start = 0;
        while (start <= all.size()) {
            size_t comma = all.find(',', start);
            if (comma == std::string_view::npos) comma = all.size();
            std::string_view piece = trim_white_space(all.substr(start, comma - start));
            if (!piece.empty()) tags.emplace_back(piece);
            start = comma + 1;
        }
    } else if (value->is_array()) {
        for (const auto& item : *value)
            if (item.is_string()) tags.push_back(item.get<std::string>());
    }
    return tags;
}

void flatten_property(std::vector<ParsedProperty>& out, const std::string& key, const nlohmann::json& value) {
    if (value.is_boolean()) {
        out.push_back({key, value.get<bool>() ? "true" : "false", "boolean"});
    } else if (value.is_number()) {
        out.push_back({key, dump_compact(value), "number"});
    } else if (value.is_string()) {
        out.push_back({key, value.get<std::string>(), "string"});
    } else if (value.is_array()) {
        out.push_back({key, dump_compact(value), "array"});
    } else if (value.is_object()) {
        for (const auto& [child_key, child] : value.items()) flatten_property(out, key + "." + child_key, child);
    }
}

}  // namespace halvo
