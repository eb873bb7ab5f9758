#include "parser/frontmatter.h"

#include "core/json_reader.h"
#include "parser/white_space.h"
#include "yaml/yaml_reader.h"

namespace halvo {

namespace {

std::string_view drop_leading_newlines(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && s[i] == '\n') ++i;
    return s.substr(i);
}

}  // namespace

FrontMatter parse_frontmatter(std::string_view text) {
    FrontMatter out;
    std::string_view rest = drop_leading_newlines(text);
    if (!rest.starts_with("---")) {
        out.body = std::string(text);
        return out;
    }
    rest.remove_prefix(3);
    size_t close = rest.find("\n---");
    if (close == std::string_view::npos) {
        out.body = std::string(text);
        return out;
    }
    std::string_view yaml_text = rest.substr(0, close);
    out.body = std::string(drop_leading_newlines(rest.substr(close + 4)));

    auto parsed = yaml::parse(yaml_text);
    if (!parsed.ok() || !parsed->is_mapping()) {
        out.block = FrontMatterBlock::Unreadable;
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
