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

// Whether the commas of `separator` lead the lines of the entries (a line break before the comma).
bool commas_lead(std::string_view separator) {
    return separator.find_first_of("\r\n") < separator.find(',');
}

// The text between the first two entries, for new ones to take: as it is when it holds no comment
// to repeat; where commas lead the lines, the line break and the start of the line before the
// second entry ("\n  , "). None otherwise.
std::optional<std::string> separator_between(std::string_view text, size_t first_end, size_t second_begin) {
    std::string_view between = text.substr(first_end, second_begin - first_end);
    if (between.find('#') == std::string_view::npos) return std::string(between);
    const size_t line_start = between.find_last_of("\r\n") + 1;
    if (!commas_lead(between) || between.find(',') < line_start) return std::nullopt;
    const size_t line_break = between.find_first_of("\r\n");
    const size_t break_size = between.compare(line_break, 2, "\r\n") == 0 ? 2 : 1;
    return std::string(between.substr(line_break, break_size)) + std::string(between.substr(line_start));
}

// The blanks before `at` on its line.
std::string indentation_before(std::string_view text, size_t at) {
    size_t begin = at;
    while (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == '\t')) --begin;
    return std::string(text.substr(begin, at - begin));
}

size_t end_of(const yaml::FlowEntry& entry) { return entry.value ? entry.value->end : entry.key.end; }

// A list item has no key (its span is empty at 0, where no key of a collection can end).
size_t begin_of(const yaml::FlowEntry& entry) {
    return entry.value && entry.key.end == 0 ? entry.value->begin : entry.key.begin;
}

bool is_line_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_break(char c) { return c == '\n' || c == '\r'; }

size_t skip_line_blanks(std::string_view text, size_t at) {
    while (at < text.size() && is_line_blank(text[at])) ++at;
    return at;
}

// Where the comment that follows `at` on its line starts, past the blanks before it, or npos.
size_t comment_after(std::string_view text, size_t at) {
    const size_t mark = skip_line_blanks(text, at);
    return mark < text.size() && text[mark] == '#' && mark > at ? mark : std::string_view::npos;
}

// Just past the line break that ends the line of `at`, when only blanks and a comment follow `at`
// on it; npos otherwise.
size_t past_line_end(std::string_view text, size_t at) {
    size_t end = skip_line_blanks(text, at);
    if (end < text.size() && text[end] == '#' && end > at) end = text.find_first_of("\r\n", end);
    if (end >= text.size() || !is_line_break(text[end])) return std::string_view::npos;
    return text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
}

// The start of the line of `at`, when only blanks come before `at` on it; npos otherwise.
size_t line_start_before(std::string_view text, size_t at) {
    size_t begin = at;
    while (begin > 0 && is_line_blank(text[begin - 1])) --begin;
    return begin > 0 && is_line_break(text[begin - 1]) ? begin : std::string_view::npos;
}

// How many lines `s` ends: "\r\n", "\n" and a lone "\r" each end one.
size_t line_breaks(std::string_view s) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\n' || (s[i] == '\r' && s.compare(i + 1, 1, "\n") != 0)) ++count;
    return count;
}

// The comma just before `at` on its line, with only blanks between them (a list whose commas lead
// its lines), or npos.
size_t leading_comma(std::string_view text, size_t at) {
    while (at > 0 && is_line_blank(text[at - 1])) --at;
    return at > 0 && text[at - 1] == ',' ? at - 1 : std::string_view::npos;
}

// Removes entry `i` and one comma next to it: the one on its line, after it or (where commas lead
// the lines) before it; else the next one, or the one before it when it is the last entry left. An
// entry on lines of its own takes them with it (and the comment after it). Every other byte stays,
// the comments between entries included. False, with `text` unchanged, when there is no such comma.
bool erase_entry(std::string& text, const std::vector<yaml::FlowEntry>& entries, size_t i) {
    const size_t item_begin = begin_of(entries[i]);
    size_t begin = item_begin;
    size_t end = end_of(entries[i]);
    size_t rest = end;  // where the entry's line goes on past it and its comma
    std::optional<size_t> comma_apart;  // a comma on another line, erased alone with the blanks after it
    const size_t next = yaml::skip_blanks_and_comments(text, end);
    if (const size_t comma = skip_line_blanks(text, end); comma < text.size() && text[comma] == ',') {
        rest = comma + 1;
        // The blanks before a comment stay with it: "#" right after "[" or "{" starts no comment.
        end = comment_after(text, rest) == std::string_view::npos ? skip_line_blanks(text, rest) : rest;
    } else if (const size_t before = i > 0 ? leading_comma(text, item_begin) : std::string_view::npos;
               before != std::string_view::npos) {
        begin = before;
    } else if (next < text.size() && text[next] == ',') {
        // The next line leads with it: with nothing but blanks and one line break between, the entry
        // and that comma go as one ("[ a\n  , b" keeps "[ b"); past a comment or a blank line, each
        // goes where it is.
        const std::string_view between = std::string_view(text).substr(end, next - end);
        if (between.find('#') == std::string_view::npos && line_breaks(between) <= 1) {
            text.erase(begin, skip_line_blanks(text, next + 1) - begin);
            return true;
        }
        comma_apart = next;
    } else if (i > 0) {
        const size_t before = yaml::skip_blanks_and_comments(text, end_of(entries[i - 1]));
        if (before >= text.size() || text[before] != ',') return false;
        comma_apart = before;
    }
    if (const size_t line = line_start_before(text, begin); line != std::string_view::npos) {
        if (const size_t past = past_line_end(text, rest); past != std::string_view::npos) {
            begin = line;
            end = past;
        }
    }
    if (comma_apart && *comma_apart > begin)
        text.erase(*comma_apart, skip_line_blanks(text, *comma_apart + 1) - *comma_apart);
    text.erase(begin, end - begin);
    if (comma_apart && *comma_apart < begin) text.erase(*comma_apart, 1);  // before `begin`: still where it was
    return true;
}

// The blanks that start the line of `at`.
std::string line_indentation(std::string_view text, size_t at) {
    size_t begin = at;
    while (begin > 0 && !is_line_break(text[begin - 1])) --begin;
    return std::string(text.substr(begin, skip_line_blanks(text, begin) - begin));
}

// Puts `entry` after the last entry, which ends at `end`, with `separator` between them. A comment
// after the last entry (and its trailing comma) stays on its line: the comma goes before it and
// the entry on the next line.
void append_entry(std::string& text, size_t end, std::string separator, const std::string& entry,
                  std::string_view eol) {
    const size_t trailing = skip_line_blanks(text, end);
    const bool has_comma = trailing < text.size() && text[trailing] == ',';
    const size_t comment = comment_after(text, has_comma ? trailing + 1 : end);
    if (comment == std::string_view::npos) {
        text.insert(end, separator + entry);
        return;
    }
    size_t line_break = separator.find_first_of("\r\n");
    if (line_break == std::string::npos) {
        const std::string indentation = line_indentation(text, end);
        separator = "," + std::string(eol) + (indentation.empty() ? "  " : indentation);
        line_break = 1;
    }
    std::string comma = separator.substr(0, line_break);
    comma.erase(comma.find_last_not_of(" \t") + 1);
    const size_t line_end = std::min(text.find_first_of("\r\n", comment), text.size());
    text.insert(line_end, separator.substr(line_break) + entry);
    if (!has_comma) text.insert(end, comma);
}

// `items` written for the list, `separator` between them.
std::string joined_items(const nlohmann::json& wanted, const std::vector<size_t>& items, const std::string& separator,
                         yaml::FlowStrings strings) {
    std::string out;
    for (size_t j : items) {
        if (!out.empty()) out += separator;
        out += yaml::write_flow(yaml::from_json(wanted[j]), strings);
    }
    return out;
}

// Makes the flow list `list` of `text`, which reads as `held`, read as `wanted`: an item that goes
// is erased with one comma (erase_entry), a new item goes after the item that stays before it (the
// last as append_entry puts it), or before the first. Done from the end back, so the spans of the
// items still to edit hold. False when an item cannot be erased so.
bool edit_flow_list(std::string& text, const yaml::FlowCollection& list, const nlohmann::json& held,
                    const nlohmann::json& wanted, yaml::FlowStrings strings, std::string_view eol) {
    const auto& entries = list.entries;
    std::vector<std::string_view> written;
    for (const auto& item : entries) written.push_back(span_text(text, *item.value));
    strings = strings_like(written, strings);
    std::string separator = ", ";
    if (entries.size() >= 2)
        separator = separator_between(text, entries[0].value->end, entries[1].value->begin).value_or(", ");
    // Between items of one line a line break would move the comment after the item to the new one.
    const std::string inline_separator = separator.find_first_of("\r\n") == std::string::npos ? separator : ", ";
    const auto matched = matched_items(held, wanted);
    std::vector<bool> stays(held.size(), false);
    std::vector<std::vector<size_t>> added_after(held.size() + 1);  // 0: before the first item that stays
    size_t slot = 0;
    for (size_t j = 0; j < matched.size(); ++j) {
        if (matched[j]) {
            stays[*matched[j]] = true;
            slot = *matched[j] + 1;
        } else {
            added_after[slot].push_back(j);
        }
    }
    const auto first_kept = std::find(stays.begin(), stays.end(), true) - stays.begin();
    bool kept_after = false;
    for (size_t i = entries.size(); i-- > 0;) {
        if (!stays[i]) {
            if (!erase_entry(text, entries, i)) return false;
            continue;
        }
        const yaml::TextSpan item = *entries[i].value;
        const auto& after = added_after[i + 1];
        const size_t line_end = past_line_end(text, item.end) == std::string_view::npos
                                    ? std::string_view::npos
                                    : std::min(text.find_first_of("\r\n", item.end), text.size());
        if (!after.empty() && kept_after && commas_lead(separator) && line_end != std::string_view::npos)
            text.insert(line_end, separator + joined_items(wanted, after, separator, strings));
        else if (!after.empty() && kept_after)
            text.insert(item.end, inline_separator + joined_items(wanted, after, inline_separator, strings));
        else if (!after.empty())
            append_entry(text, item.end, separator, joined_items(wanted, after, separator, strings), eol);
        if (i == static_cast<size_t>(first_kept) && !added_after[0].empty())
            text.insert(item.begin, joined_items(wanted, added_after[0], inline_separator, strings) + inline_separator);
        kept_after = true;
    }
    if (!kept_after && !added_after[0].empty())
        text.insert(list.whole.begin + 1, joined_items(wanted, added_after[0], inline_separator, strings));
    return true;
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

std::optional<std::string> flow_value_text(std::string_view text, yaml::TextSpan span, const nlohmann::json* held,
                                           const nlohmann::json& wanted, yaml::FlowStrings strings,
                                           std::string_view eol) {
    if (wanted.is_array() && held && held->is_array() && text[span.begin] == '[') {
        auto list = yaml::scan_flow_collection(text, span.begin);
        if (list && !list->mapping && list->whole.end == span.end && list->entries.size() == held->size()) {
            std::string edited(text);
            if (edit_flow_list(edited, *list, *held, wanted, strings, eol))
                return edited.substr(span.begin, edited.size() - (text.size() - span.end) - span.begin);
            // Written anew below, a list keeps its brackets but not what is between its items.
            if (list->holds_comment) return std::nullopt;
        }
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
            return erase_entry(text, entries, i);
        } else if (const auto& value = entries[i].value) {
            auto value_text = flow_value_text(text, *value, held, *edit.value, strings, eol);
            if (!value_text) return false;
            text.replace(value->begin, value->end - value->begin, *value_text);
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
    std::string separator = ", ";
    if (entries.size() >= 2)
        separator = separator_between(text, end_of(entries[0]), entries[1].key.begin)
                        .value_or("," + std::string(eol) + indentation_before(text, entries[1].key.begin));
    append_entry(text, end_of(entries.back()), std::move(separator), entry, eol);
    return true;
}

}  // namespace halvo
