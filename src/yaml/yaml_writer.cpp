#include "yaml/yaml_writer.h"

#include <cmath>

#include <fmt/format.h>

#include "core/utf8.h"
#include "yaml/yaml_reader.h"

namespace halvo::yaml {

namespace {

// Characters YAML may hold literally; the rest must be escaped. Line separators and the byte-order
// mark are printable but would change how the text reads, so they are escaped as well.
bool is_literal_char(char32_t c) {
    if (c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
    return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool has_plain_syntax(std::string_view s) {
    if (s.empty()) return false;
    static constexpr std::string_view k_indicators = "-?:,[]{}#&*!|>'\"%@`";
    if (k_indicators.find(s.front()) != std::string_view::npos) return false;
    if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
    if (s.starts_with("...")) return false;
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
    // Plain in a block value, but cut by a flow reader and by tools that read lists loosely.
    if (s.find_first_of(",[]{}") != std::string_view::npos) return false;
    bool literal = true;
    for_each_scalar(s, [&](char32_t c, std::string_view bytes) {
        // An invalid sequence comes back as a replacement character that is not part of `s`.
        bool from_text = bytes.data() >= s.data() && bytes.data() < s.data() + s.size();
        if (!from_text || !is_literal_char(c)) literal = false;
    });
    return literal;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` looks like a YAML 1.1 integer, float or sexagesimal number in any base: a sign, then
// a digit or ".", then only what such numbers are made of. Wider than those forms on purpose (it
// takes "1.2.3" and "3d"): quoting a string that needed none costs nothing.
bool looks_numeric(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    if (s.empty() || (!is_digit(s.front()) && s.front() != '.')) return false;
    return s.find_first_not_of("0123456789abcdefABCDEF_.:+-xXoO") == std::string_view::npos;
}

// Whether `s` starts as a YAML 1.1 timestamp does: "YYYY-M-D", then its end, a "T" or a blank.
bool looks_like_timestamp(std::string_view s) {
    size_t at = 0;
    const auto digits = [&](size_t least, size_t most) {
        size_t n = 0;
        while (at < s.size() && n < most && is_digit(s[at])) ++at, ++n;
        return n >= least;
    };
    const auto dash = [&] { return at < s.size() && s[at++] == '-'; };
    if (!digits(4, 4) || !dash() || !digits(1, 2) || !dash() || !digits(1, 2)) return false;
    return at == s.size() || s[at] == 'T' || s[at] == 't' || s[at] == ' ' || s[at] == '\t';
}

// Whether a YAML 1.1 reader would take the plain scalar `s` for something other than a string: a
// boolean ("yes", "off", "y"), null, a number (1_000, 0b11, 012, 12:30), a date, or the merge and
// value keys. The 1.2 core schema reads all of these as strings; many tools still read 1.1.
bool yaml_1_1_reads_as_other(std::string_view s) {
    std::string lower(s);
    for (char& c : lower) c = char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    static constexpr std::string_view k_words[] = {"y", "n", "yes", "no", "true", "false", "on", "off", "null", "~",
                                                   "<<", "="};
    for (std::string_view word : k_words)
        if (lower == word) return true;
    return looks_numeric(s) || looks_like_timestamp(s);
}

// Whether `s` written plain reads back as this string under the 1.2 core schema and YAML 1.1 alike.
bool plain_reads_as_string(std::string_view s) {
    return plain_scalar(s).is_string() && !yaml_1_1_reads_as_other(s);
}

std::string double_quoted(std::string_view s) {
    std::string out = "\"";
    for_each_scalar(s, [&](char32_t c, std::string_view bytes) {
        switch (c) {
            case '"': out += "\\\""; return;
            case '\\': out += "\\\\"; return;
            case '\0': out += "\\0"; return;
            case '\t': out += "\\t"; return;
            case '\n': out += "\\n"; return;
            case '\r': out += "\\r"; return;
            default: break;
        }
        if (is_literal_char(c)) {
            out += bytes;
        } else {
            out += fmt::format("\\u{:04X}", uint32_t(c));
        }
    });
    out += '"';
    return out;
}

std::string key_text(std::string_view key) {
    // Keys are always read as text, so only a key that reads as null needs quotes for its type.
    if (has_plain_syntax(key) && !plain_scalar(key).is_null()) return std::string(key);
    return double_quoted(key);
}

std::string float_text(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
    return nlohmann::json(d).dump();
}

std::string scalar_text(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Boolean: return v.boolean ? "true" : "false";
        case Value::Kind::Integer: return std::to_string(v.integer);
        case Value::Kind::Float: return float_text(v.number);
        case Value::Kind::String: return scalar_string(v.text);
        case Value::Kind::Sequence: return "[]";
        case Value::Kind::Mapping: return "{}";
    }
    return "null";
}

void write_items(std::string& out, const std::vector<Value>& items, size_t indent);
void write_entries(std::string& out, const std::vector<Entry>& entries, size_t indent);

// A collection inside a sequence starts on the item's own line: its first line's indentation
// becomes the "- " of the item.
void write_collection_item(std::string& out, const Value& item, size_t indent) {
    std::string child;
    if (item.is_mapping()) {
        write_entries(child, item.entries, indent + 2);
    } else {
        write_items(child, item.items, indent + 2);
    }
    child.replace(0, indent + 2, std::string(indent, ' ') + "- ");
    out += child;
}

void write_items(std::string& out, const std::vector<Value>& items, size_t indent) {
    for (const auto& item : items) {
        if (item.is_nonempty_collection()) {
            write_collection_item(out, item, indent);
        } else {
            out.append(indent, ' ');
            out += "- ";
            out += scalar_text(item);
            out += '\n';
        }
    }
}

void write_entries(std::string& out, const std::vector<Entry>& entries, size_t indent) {
    for (const auto& e : entries) {
        out.append(indent, ' ');
        std::string key = key_text(e.key);
        // Implicit keys are limited to 1024 characters; longer ones need the explicit "? " form.
        if (key.size() > 1000) {
            out += "? " + key + "\n";
            out.append(indent, ' ');
        } else {
            out += key;
        }
        out += ':';
        if (e.value.is_mapping() && !e.value.entries.empty()) {
            out += '\n';
            write_entries(out, e.value.entries, indent + 2);
        } else if (e.value.is_sequence() && !e.value.items.empty()) {
            out += '\n';
            write_items(out, e.value.items, indent + 2);
        } else {
            out += ' ';
            out += scalar_text(e.value);
            out += '\n';
        }
    }
}

// Inside a flow collection a plain scalar also ends at ",", brackets and braces; ":" is quoted so
// that no reader takes it for the start of a pair.
bool safe_in_flow(std::string_view s) {
    return has_plain_syntax(s) && s.find_first_of(",[]{}:") == std::string_view::npos;
}

std::string flow_string(std::string_view s, FlowStrings strings) {
    if (strings == FlowStrings::PlainWhenSafe && safe_in_flow(s) && plain_reads_as_string(s)) return std::string(s);
    return double_quoted(s);
}

std::string flow_key(std::string_view key, FlowStrings strings) {
    if (strings == FlowStrings::PlainWhenSafe && safe_in_flow(key) && !plain_scalar(key).is_null())
        return std::string(key);
    return double_quoted(key);
}

void write_flow_value(std::string& out, const Value& value, FlowStrings strings) {
    if (value.is_sequence()) {
        out += '[';
        for (size_t i = 0; i < value.items.size(); ++i) {
            if (i > 0) out += ", ";
            write_flow_value(out, value.items[i], strings);
        }
        out += ']';
    } else if (value.is_mapping()) {
        out += '{';
        for (size_t i = 0; i < value.entries.size(); ++i) {
            if (i > 0) out += ", ";
            out += flow_key(value.entries[i].key, strings);
            out += ": ";
            write_flow_value(out, value.entries[i].value, strings);
        }
        out += '}';
    } else if (value.is_string()) {
        out += flow_string(value.text, strings);
    } else {
        out += scalar_text(value);
    }
}

}  // namespace

std::string write_flow(const Value& value, FlowStrings strings) {
    std::string out;
    write_flow_value(out, value, strings);
    return out;
}

std::string scalar_string(std::string_view text) {
    if (has_plain_syntax(text) && plain_reads_as_string(text)) return std::string(text);
    return double_quoted(text);
}

std::string write(const Value& value) {
    std::string out;
    if (value.is_mapping() && !value.entries.empty()) {
        write_entries(out, value.entries, 0);
    } else if (value.is_sequence() && !value.items.empty()) {
        write_items(out, value.items, 0);
    } else {
        out = scalar_text(value) + "\n";
    }
    return out;
}

}  // namespace halvo::yaml
