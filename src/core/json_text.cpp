/*
 * Appends JSON text straight to the caller's string, walking a value recursively and sending keys
 * and string values through one escaping routine. What this code does not write itself goes to the
 * library's serialiser, so both give the same bytes.
 */
#include "core/json_text.h"

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/json_string_scan.h"
#include "core/utf8.h"

namespace halvo {

void append_json_string(std::string& out, std::string_view text) {
    // Replacing bad bytes is left to the serialiser, so the replacement matches it byte for byte.
    if (!is_valid_utf8(text)) {
        out += dump_compact(nlohmann::ordered_json(std::string(text)));
        return;
    }
    out += '"';
    // Each round copies a run that needs no escaping, then escapes the one byte that ended it; a
    // run reaching the end of the text has no such byte.
    for (size_t i = 0; i < text.size();) {
        const size_t end = json_plain_run_end(text, i);
        out.append(text, i, end - i);
        if (end == text.size()) break;
        const unsigned char c = static_cast<unsigned char>(text[end]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        }
        i = end + 1;
    }
    out += '"';
}

void append_json_compact(std::string& out, const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::object: {
            out += '{';
            bool first = true;
            // Members come out in the order they were inserted, which ordered_json keeps.
            for (const auto& [key, member] : value.get_ref<const nlohmann::ordered_json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, key);
                out += ':';
                append_json_compact(out, member);
            }
            out += '}';
            return;
        }
        case nlohmann::ordered_json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value.get_ref<const nlohmann::ordered_json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                append_json_compact(out, item);
            }
            out += ']';
            return;
        }
        case nlohmann::ordered_json::value_t::string:
            append_json_string(out, value.get_ref<const std::string&>());
            return;
        case nlohmann::ordered_json::value_t::null: out += "null"; return;
        // Numbers go through the library because their digits must match its formatting.
        default: out += dump_compact(value);
    }
}

}  // namespace halvo
