/*
 * Turns JSON text into a tree of nodes that remember where they ended, converts such trees to and
 * from nlohmann::json, and writes library values back as text. A single-use recursive parser walks
 * the text once with one cursor; its line and column move as bytes are consumed, so an error can
 * name its place as soon as it is found. parse_json runs the same parser and then converts the
 * tree, while parse_json_or_discarded checks the nesting first and hands the text to the library.
 * Both routes stop at the same nesting depth.
 */
#include "core/json_reader.h"
#include "core/json_string_scan.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace halvo {

std::string JsonPosition::suffix() const {
    if (!known()) return {};
    return fmt::format(" at line {} column {}", line, column);
}

// Scans in text order, so the first of repeated keys is found, while to_json keeps the last:
// {"a":1,"a":2} gives 1 here and 2 there. The pointer stays valid only while this node, or a copy
// sharing the member, lives.
const JsonNode* JsonNode::find(std::string_view key) const {
    for (const auto& m : members)
        if (m.key == key) return m.value.get();
    return nullptr;
}

std::string JsonNode::describe() const {
    switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return fmt::format("boolean `{}`", boolean ? "true" : "false");
    case Kind::Integer: return fmt::format("integer `{}`", integer);
    case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_);
    // Parsed numbers show their source text, so 1.50 stays 1.50; a node made by from_json has no
    // text and formats the double instead.
    case Kind::Float: return fmt::format("floating point `{}`", text.empty() ? fmt::format("{}", number) : text);
    case Kind::String: return fmt::format("string {}", dump_compact(nlohmann::json(text)));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    }
    return "value";
}

nlohmann::json JsonNode::to_json() const {
    switch (kind) {
    case Kind::Null: return nullptr;
    case Kind::Boolean: return boolean;
    case Kind::Integer: return integer;
    case Kind::Unsigned: return unsigned_;
    case Kind::Float: return number;
    case Kind::String: return text;
    case Kind::Array: {
        auto out = nlohmann::json::array();
        for (const auto& e : elements) out.push_back(e.to_json());
        return out;
    }
    case Kind::Object: {
        auto out = nlohmann::json::object();
        for (const auto& m : members) out[m.key] = m.value->to_json();
        return out;
    }
    }
    return nullptr;
}

JsonNode JsonNode::from_json(const nlohmann::json& value) {
    JsonNode n;
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: n.kind = Kind::Null; break;
    case nlohmann::json::value_t::boolean: n.kind = Kind::Boolean; n.boolean = value.get<bool>(); break;
    case nlohmann::json::value_t::number_integer: {
        // The library may hold a non-negative number as signed, for example one built from an int.
        // Storing 5 as Unsigned and -5 as Integer gives them the kinds parsing gives.
        auto v = value.get<int64_t>();
        if (v >= 0) { n.kind = Kind::Unsigned; n.unsigned_ = uint64_t(v); }
        else { n.kind = Kind::Integer; n.integer = v; }
        break;
    }
    case nlohmann::json::value_t::number_unsigned: n.kind = Kind::Unsigned; n.unsigned_ = value.get<uint64_t>(); break;
    case nlohmann::json::value_t::number_float: n.kind = Kind::Float; n.number = value.get<double>(); break;
    case nlohmann::json::value_t::string: n.kind = Kind::String; n.text = value.get<std::string>(); break;
    case nlohmann::json::value_t::array:
        n.kind = Kind::Array;
        for (const auto& e : value) n.elements.push_back(from_json(e));
        break;
    case nlohmann::json::value_t::object:
        n.kind = Kind::Object;
        for (auto it = value.begin(); it != value.end(); ++it)
            n.members.push_back({it.key(), {}, std::make_shared<JsonNode>(from_json(it.value()))});
        break;
    case nlohmann::json::value_t::binary: n.kind = Kind::Null; break;
    }
    return n;
}

namespace {

// Recursion is bounded so that hostile input cannot exhaust the stack.
constexpr int k_max_depth = 128;

// A value's parse method starts with the cursor on the value's first character and, on success,
// leaves it just past the last one, so here() is then the value's end. The text is only viewed and
// must outlive the parser; the cursor is not rewound, so one parser serves one document.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    Result<JsonNode> parse_document() {
        skip_ws();
        auto node = TRY(parse_value(0));
        skip_ws();
        // Nothing has consumed the leftover character, so its position is one past the cursor's:
        // "1 x" is refused at column 3.
        if (m_pos < m_text.size()) return error_at_peek("trailing characters");
        return node;
    }

private:
    std::string_view m_text;
    size_t m_pos = 0;
    uint32_t m_line = 1;
    uint32_t m_column = 0;

    JsonPosition here() const { return {m_line, m_column}; }

    Error error_here(std::string_view what) const { return Error(std::string(what) + here().suffix()); }
    // Position of the character about to be read (for errors found by looking ahead).
    Error error_at_peek(std::string_view what) const {
        JsonPosition p{m_line, m_column + 1};
        if (m_pos < m_text.size() && m_text[m_pos] == '\n') p = {m_line, m_column + 1};
        return Error(std::string(what) + p.suffix());
    }

    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }
    char next() {
        char c = m_text[m_pos++];
        if (c == '\n') { ++m_line; m_column = 0; }
        else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++m_column;  // count characters
        return c;
    }
    void skip_ws() {
        while (!at_end()) {
            char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            next();
        }
    }

    // depth is the number of arrays and objects around this value. Callers skip white space first,
    // since a blank here would count as a wrong character.
    Result<JsonNode> parse_value(int depth) {
        if (at_end()) return error_here("EOF while parsing a value");
        char c = peek();
        switch (c) {
        case 'n': return parse_literal("null", JsonNode::Kind::Null, false);
        case 't': return parse_literal("true", JsonNode::Kind::Boolean, true);
        case 'f': return parse_literal("false", JsonNode::Kind::Boolean, false);
        case '"': {
            JsonNode n;
            n.kind = JsonNode::Kind::String;
            n.text = TRY(parse_string());
            n.end = here();
            return n;
        }
        case '[': return parse_array(depth);
        case '{': return parse_object(depth);
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
            next();
            return error_here("expected value");
        }
    }

    Result<JsonNode> parse_literal(std::string_view word, JsonNode::Kind kind, bool value) {
        // Running out of text midway is an end-of-text error, a wrong letter a spelling one: "nul"
        // gives the first, "nulx" the second at column 4. What follows the word is left to the
        // caller, so "nullx" fails later as trailing characters.
        for (char w : word) {
            if (at_end()) return error_here("EOF while parsing a value");
            if (next() != w) return error_here("expected ident");
        }
        JsonNode n;
        n.kind = kind;
        n.boolean = value;
        n.end = here();
        return n;
    }

    Result<JsonNode> parse_number() {
        size_t start = m_pos;
        bool negative = false, is_float = false;
        if (peek() == '-') { negative = true; next(); }
        if (at_end()) return error_here("EOF while parsing a value");
        // A leading 0 ends the integer part at once, so "01" reads as 0 and the caller then trips
        // over the 1.
        if (peek() == '0') {
            next();
        } else if (peek() >= '1' && peek() <= '9') {
            while (!at_end() && peek() >= '0' && peek() <= '9') next();
        } else {
            next();
            return error_here("invalid number");
        }
        if (!at_end() && peek() == '.') {
            is_float = true;
            next();
            if (at_end() || !(peek() >= '0' && peek() <= '9')) {
                if (!at_end()) next();
                return error_here(at_end() ? "EOF while parsing a value" : "invalid number");
            }
            while (!at_end() && peek() >= '0' && peek() <= '9') next();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            next();
            if (!at_end() && (peek() == '+' || peek() == '-')) next();
            if (at_end() || !(peek() >= '0' && peek() <= '9')) {
                if (!at_end()) next();
                return error_here(at_end() ? "EOF while parsing a value" : "invalid number");
            }
            while (!at_end() && peek() >= '0' && peek() <= '9') next();
        }
        // The C conversion functions need a terminated string, which a view into the text is not;
        // the copy also keeps the number as written for error messages.
        std::string digits(m_text.substr(start, m_pos - start));
        JsonNode n;
        n.text = digits;
        n.end = here();
        if (!is_float) {
            // These functions set errno on overflow but never clear it, so a stale ERANGE would be
            // taken for one. 18446744073709551615 still fits Unsigned; 18446744073709551616 does
            // not, nor does -9223372036854775809 fit Integer, and both fall through to Float with
            // rounding.
            errno = 0;
            if (negative) {
                long long v = std::strtoll(digits.c_str(), nullptr, 10);
                if (errno != ERANGE) { n.kind = JsonNode::Kind::Integer; n.integer = v; return n; }
            } else {
                unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
                if (errno != ERANGE) { n.kind = JsonNode::Kind::Unsigned; n.unsigned_ = v; return n; }
            }
        }
        n.kind = JsonNode::Kind::Float;
        n.number = std::strtod(digits.c_str(), nullptr);
        if (!std::isfinite(n.number)) return error_here("number out of range");
        return n;
    }

    // Takes exactly four digits, four bits each: "00e9" builds 0, 0, 0xe, then 0xe9. A failure is
    // placed at the wrong digit, already consumed.
    Result<uint32_t> parse_hex4() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return error_here("EOF while parsing a string");
            char c = next();
            v <<= 4;
            if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
            else return error_here("invalid escape");
        }
        return v;
    }

    // Picks the shortest form by range, with six bits in each continuation byte: 0xE9 becomes C3
    // A9 and 0x20AC becomes E2 82 AC. The caller keeps surrogates out, as they have no valid UTF-8
    // form.
    static void append_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) out += char(cp);
        else if (cp < 0x800) { out += char(0xC0 | (cp >> 6)); out += char(0x80 | (cp & 0x3F)); }
        else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18)); out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F));
        }
    }

    // Copies the characters up to the next quote, backslash or control character in one go; none
    // of them is a line break, so only the column moves.
    void take_plain_run(std::string& out) {
        const size_t end = json_plain_run_end(m_text, m_pos);
        uint32_t characters = 0;
        size_t at = m_pos;
        // The mask picks the top bit of each byte. Shifting x left by one puts a byte's second bit
        // there, so only bytes with 10 on top leave a bit for popcount. Eight bytes holding é and
        // six ASCII letters have one such byte and count as 7 characters.
        constexpr uint64_t k_highs = 0x8080808080808080ull;
        for (uint64_t x = 0; at + 8 <= end; at += 8) {
            std::memcpy(&x, m_text.data() + at, 8);
            // Continuation bytes (10xxxxxx) are no characters of their own; ASCII has none, and
            // the count of bits is a library call where the processor's own is not assumed.
            if (x & k_highs) characters += 8 - static_cast<uint32_t>(std::popcount(x & ~(x << 1) & k_highs));
            else characters += 8;
        }
        for (; at < end; ++at) characters += (static_cast<unsigned char>(m_text[at]) & 0xC0) != 0x80;
        out.append(m_text.data() + m_pos, end - m_pos);
        m_column += characters;
        m_pos = end;
    }

    Result<std::string> parse_string() {
        next();  // opening quote
        std::string out;
        while (true) {
            take_plain_run(out);
            if (at_end()) return error_here("EOF while parsing a string");
            char c = next();
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') { out += c; continue; }
            if (at_end()) return error_here("EOF while parsing a string");
            char e = next();
            if (const std::optional<char> escaped = json_short_escape(e)) {
                out += *escaped;
                continue;
            }
            switch (e) {
            case 'u': {
                uint32_t cp = TRY(parse_hex4());
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (m_pos + 1 < m_text.size() && m_text[m_pos] == '\\' && m_text[m_pos + 1] == 'u') {
                        next(); next();
                        uint32_t low = TRY(parse_hex4());
                        if (low < 0xDC00 || low > 0xDFFF) return error_here("lone leading surrogate in hex escape");
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200,
                        // which is 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        return error_here("lone leading surrogate in hex escape");
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return error_here("lone trailing surrogate in hex escape");
                }
                append_utf8(out, cp);
                break;
            }
            default: return error_here("invalid escape");
            }
        }
    }

    Result<JsonNode> parse_array(int depth) {
        // The outermost array has depth 0, so 128 levels pass and the 129th bracket is refused. It
        // is consumed first so that the error points at it.
        if (depth >= k_max_depth) { next(); return error_here("recursion limit exceeded"); }
        next();  // [
        JsonNode n;
        n.kind = JsonNode::Kind::Array;
        skip_ws();
        if (!at_end() && peek() == ']') { next(); n.end = here(); return n; }
        while (true) {
            skip_ws();
            n.elements.push_back(TRY(parse_value(depth + 1)));
            skip_ws();
            if (at_end()) return error_here("EOF while parsing a list");
            char c = next();
            if (c == ']') break;
            if (c != ',') return error_here("expected `,` or `]`");
            // Looking past the comma gives the closing bracket its own error; without this the
            // next round would call it an unexpected value.
            skip_ws();
            if (!at_end() && peek() == ']') { next(); return error_here("trailing comma"); }
        }
        n.end = here();
        return n;
    }

    Result<JsonNode> parse_object(int depth) {
        if (depth >= k_max_depth) { next(); return error_here("recursion limit exceeded"); }
        next();  // {
        JsonNode n;
        n.kind = JsonNode::Kind::Object;
        skip_ws();
        if (!at_end() && peek() == '}') { next(); n.end = here(); return n; }
        while (true) {
            skip_ws();
            if (at_end()) return error_here("EOF while parsing an object");
            // Without this test parse_string would drop whatever character stands here as if it
            // were the opening quote.
            if (peek() != '"') { next(); return error_here("key must be a string"); }
            JsonMember m;
            m.key = TRY(parse_string());
            // Taken before white space and the colon are read, so that it is the place of the
            // closing quote.
            m.key_position = here();
            skip_ws();
            if (at_end()) return error_here("EOF while parsing an object");
            if (next() != ':') return error_here("expected `:`");
            skip_ws();
            // Members hold their value by shared pointer, so copying a node copies array elements
            // but shares object member values; changing one through a copy changes both.
            m.value = std::make_shared<JsonNode>(TRY(parse_value(depth + 1)));
            n.members.push_back(std::move(m));
            skip_ws();
            if (at_end()) return error_here("EOF while parsing an object");
            char c = next();
            if (c == '}') break;
            if (c != ',') return error_here("expected `,` or `}`");
            skip_ws();
            if (!at_end() && peek() == '}') { next(); return error_here("trailing comma"); }
        }
        n.end = here();
        return n;
    }
};

// Counts brackets and braces outside strings; text that does not parse may be miscounted, which
// only decides whether the parser is asked to refuse it too.
bool nests_deeper_than(std::string_view text, int limit) {
    // Works with a counter instead of recursion, so deep text costs no stack, and it stops at the
    // first bracket past the limit.
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

template <typename J>
std::string dump_with(const J& value, int indent) {
    // An indent of -1 means one line; the false keeps non-ASCII characters unescaped. The replace
    // handler matters because the library's default throws on invalid UTF-8, which parsed strings
    // may hold.
    return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace

Result<JsonNode> parse_json_text(std::string_view text) { return Parser(text).parse_document(); }

Result<nlohmann::json> parse_json(std::string_view text) {
    auto node = TRY(parse_json_text(text));
    return node.to_json();
}

nlohmann::json parse_json_or_discarded(std::string_view text) {
    // A discarded value is not null: callers tell failure by is_discarded, and get no reason or
    // position, unlike from parse_json.
    if (nests_deeper_than(text, k_max_depth)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
}

std::string dump_compact(const nlohmann::json& value) { return dump_with(value, -1); }
std::string dump_compact(const nlohmann::ordered_json& value) { return dump_with(value, -1); }
std::string dump_pretty(const nlohmann::json& value) { return dump_with(value, 2); }
std::string dump_pretty(const nlohmann::ordered_json& value) { return dump_with(value, 2); }

}  // namespace halvo
