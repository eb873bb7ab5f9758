#include "notes/front_matter_flow.h"

#include <algorithm>
#include <cstdint>

#include "yaml/yaml_value.h"

namespace halvo {

namespace {

std::string_view span_text(std::string_view text, yaml::TextSpan span) {
    return text.substr(span.begin, span.end - span.begin);
}

// The strings of a list or mapping written like JSON stay so.
yaml::FlowStrings strings_like(const std::vector<std::string_view>& written, yaml::FlowStrings otherwise) {
    if (written.empty()) return otherwise;
    for (std::string_view w : written)
        if (!w.starts_with('"')) return yaml::FlowStrings::PlainWhenSafe;
    return yaml::FlowStrings::DoubleQuoted;
}

// The text between the first two entries, when it holds no comment to repeat.
std::optional<std::string> separator_between(std::string_view text, size_t first_end, size_t second_begin) {
    std::string_view between = text.substr(first_end, second_begin - first_end);
    if (between.find('#') != std::string_view::npos) return std::nullopt;
    return std::string(between);
}

// The blanks before `at` on its line.
std::string indentation_before(std::string_view text, size_t at) {
    size_t begin = at;
    while (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == '\t')) --begin;
    return std::string(text.substr(begin, at - begin));
}

std::string merged_flow_list(std::string_view text, const yaml::FlowCollection& list, const nlohmann::json& held,
                             const nlohmann::json& wanted, yaml::FlowStrings strings) {
    std::vector<std::string_view> written;
    for (const auto& item : list.entries) written.push_back(span_text(text, *item.value));
    strings = strings_like(written, strings);
    std::string separator = ", ";
    if (list.entries.size() >= 2)
        separator = separator_between(text, list.entries[0].value->end, list.entries[1].value->begin).value_or(", ");
    const size_t open_end = list.entries.empty() ? list.whole.begin + 1 : list.entries.front().value->begin;
    const size_t close_begin = list.entries.empty() ? list.whole.end - 1 : list.entries.back().value->end;
    std::string out(text.substr(list.whole.begin, open_end - list.whole.begin));
    const auto matched = matched_items(held, wanted);
    for (size_t j = 0; j < matched.size(); ++j) {
        if (j > 0) out += separator;
        if (matched[j]) {
            out += written[*matched[j]];
        } else {
            out += yaml::write_flow(yaml::from_json(wanted[j]), strings);
        }
    }
    out += text.substr(close_begin, list.whole.end - close_begin);
    return out;
}

// Removes entry `i` with one comma next to it, so the rest stays as written.
void erase_entry(std::string& text, const std::vector<yaml::FlowEntry>& entries, size_t i) {
    const auto end_of = [](const yaml::FlowEntry& e) { return e.value ? e.value->end : e.key.end; };
    size_t begin = entries[i].key.begin;
    size_t end = end_of(entries[i]);
    if (i + 1 < entries.size()) {
        end = entries[i + 1].key.begin;
    } else if (i > 0) {
        begin = end_of(entries[i - 1]);
    }
    text.erase(begin, end - begin);
}

}  // namespace

std::vector<std::optional<size_t>> matched_items(const nlohmann::json& held, const nlohmann::json& wanted) {
    const size_t n = held.size();
    const size_t m = wanted.size();
    std::vector<std::optional<size_t>> out(m);
    size_t prefix = 0;
    while (prefix < n && prefix < m && held[prefix] == wanted[prefix]) {
        out[prefix] = prefix;
        ++prefix;
    }
    size_t suffix = 0;
    while (suffix < n - prefix && suffix < m - prefix && held[n - 1 - suffix] == wanted[m - 1 - suffix]) {
        out[m - 1 - suffix] = n - 1 - suffix;
        ++suffix;
    }
    const size_t rows = n - prefix - suffix;
    const size_t columns = m - prefix - suffix;
    if (rows == 0 || columns == 0 || rows * columns > k_max_matched_cells) return out;
    // Longest common subsequence of the middles, lengths from the end so the walk goes forward.
    std::vector<uint32_t> length((rows + 1) * (columns + 1), 0);
    const auto at = [&](size_t r, size_t c) -> uint32_t& { return length[r * (columns + 1) + c]; };
    for (size_t r = rows; r-- > 0;)
        for (size_t c = columns; c-- > 0;)
            at(r, c) = held[prefix + r] == wanted[prefix + c] ? at(r + 1, c + 1) + 1
                                                              : std::max(at(r + 1, c), at(r, c + 1));
    for (size_t r = 0, c = 0; r < rows && c < columns;) {
        if (held[prefix + r] == wanted[prefix + c]) {
            out[prefix + c] = prefix + r;
            ++r;
            ++c;
        } else if (at(r + 1, c) >= at(r, c + 1)) {
            ++r;
        } else {
            ++c;
        }
    }
    return out;
}

std::string flow_value_text(std::string_view text, yaml::TextSpan span, const nlohmann::json* held,
                            const nlohmann::json& wanted, yaml::FlowStrings strings) {
    if (wanted.is_array() && held && held->is_array() && text[span.begin] == '[') {
        auto list = yaml::scan_flow_collection(text, span.begin);
        if (list && !list->mapping && list->whole.end == span.end && list->entries.size() == held->size())
            return merged_flow_list(text, *list, *held, wanted, strings);
    }
    return yaml::write_flow(yaml::from_json(wanted), strings);
}

bool edit_flow_mapping(std::string& text, size_t at, const FrontMatterEdit& edit, const nlohmann::json* held,
                       std::string_view eol) {
    auto mapping = yaml::scan_flow_collection(text, at);
    if (!mapping || !mapping->mapping) return false;
    const auto& entries = mapping->entries;
    std::vector<std::string_view> keys;
    for (const auto& entry : entries) keys.push_back(span_text(text, entry.key));
    const yaml::FlowStrings strings = strings_like(keys, yaml::FlowStrings::PlainWhenSafe);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (yaml::key_text_of(keys[i]) != edit.key) continue;
        if (!edit.value) {
            erase_entry(text, entries, i);
        } else if (const auto& value = entries[i].value) {
            text.replace(value->begin, value->end - value->begin,
                         flow_value_text(text, *value, held, *edit.value, strings));
        } else {
            text.insert(entries[i].key.end, ": " + yaml::write_flow(yaml::from_json(*edit.value), strings));
        }
        return true;
    }
    if (!edit.value) return true;
    std::string entry = yaml::write_flow(yaml::Value::mapping({{edit.key, yaml::from_json(*edit.value)}}), strings);
    entry = entry.substr(1, entry.size() - 2);  // without the braces
    if (entries.empty()) {
        text.insert(at + 1, entry);
        return true;
    }
    const auto& last = entries.back();
    std::string separator = ", ";
    if (entries.size() >= 2) {
        const size_t first_end = entries[0].value ? entries[0].value->end : entries[0].key.end;
        separator = separator_between(text, first_end, entries[1].key.begin)
                        .value_or("," + std::string(eol) + indentation_before(text, entries[1].key.begin));
    }
    text.insert(last.value ? last.value->end : last.key.end, separator + entry);
    return true;
}

}  // namespace halvo
