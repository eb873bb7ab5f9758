/*
 * Reads JSON in one forward pass by recursive descent, with a single reading point shared by all
 * steps. parse_bounded_json builds the whole value, counting each value before it is built and
 * checking the depth before a list or object is entered. top_level_scalars walks only the
 * outermost object, builds the wanted scalars with the same value reader and passes over the rest
 * with the skip functions, which check far less. A step that fails records the reason and returns
 * false, and its callers return at once.
 */
#include "core/bounded_json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json_string_scan.h"
#include "core/utf8.h"

namespace halvo {

namespace {

using nlohmann::json;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Callers pass code points up to 0x10FFFF with no surrogates among them. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t code_point) {
    if (code_point < 0x80) {
        out += char(code_point);
    } else if (code_point < 0x800) {
        out += char(0xC0 | (code_point >> 6));
        out += char(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += char(0xE0 | (code_point >> 12));
        out += char(0x80 | ((code_point >> 6) & 0x3F));
        out += char(0x80 | (code_point & 0x3F));
    } else {
        out += char(0xF0 | (code_point >> 18));
        out += char(0x80 | ((code_point >> 12) & 0x3F));
        out += char(0x80 | ((code_point >> 6) & 0x3F));
        out += char(0x80 | (code_point & 0x3F));
    }
}

// One pass over the text. Each step returns false once the parse has stopped (m_stop says why),
// so what was built unwinds with the calls.
class Reader {
public:
    Reader(std::string_view text, const JsonBounds& bounds) : m_text(text), m_bounds(bounds) {}

    // A Reader is good for one text and one call, since the reading point and counters are not
    // reset.
    BoundedJson parse_document() {
        BoundedJson out;
        json root;
        if (m_text.starts_with("\xEF\xBB\xBF")) m_pos = 3;  // a byte order mark, which the library skips too
        skip_white_space();
        if (value(root, 1)) {
            skip_white_space();
            // Sets the outcome to Malformed although a complete value was read, so root is dropped
            // below.
            if (m_pos < m_text.size()) fail("trailing characters");
        }
        out.outcome = m_stop;
        out.values = m_values;
        if (m_stop == BoundedJson::Outcome::Parsed) {
            out.value = std::move(root);
        } else {
            out.value = json(json::value_t::discarded);
            out.error = std::move(m_error);
        }
        return out;
    }

    // Whatever goes wrong, the members found so far are returned; a text cut off in the middle
    // still gives those before the cut.
    json top_level_scalars(std::initializer_list<std::string_view> keys) {
        json found = json::object();
        skip_white_space();
        if (!take('{')) return found;
        while (true) {
            skip_white_space();
            if (at_end() || peek() != '"') return found;
            const std::string_view key = skip_string();
            skip_white_space();
            if (!take(':')) return found;
            skip_white_space();
            if (at_end()) return found;
            const char c = peek();
            const bool scalar = c == '"' || c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n';
            // A key written with an escape arrives as an empty view, so it does not match a wanted
            // name and its value is skipped.
            if (scalar && std::find(keys.begin(), keys.end(), key) != keys.end()) {
                json item;
                if (!value(item, 1)) return found;
                found[std::string(key)] = std::move(item);
            } else {
                skip_value();
            }
            skip_white_space();
            if (!take(',')) return found;
        }
    }

private:
    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }
    bool take(char c) {
        if (at_end() || peek() != c) return false;
        ++m_pos;
        return true;
    }
    void skip_white_space() {
        while (!at_end() && is_white_space(peek())) ++m_pos;
    }

    // The offset is the reading point, which may already be past the offending byte: for "\x" in
    // quotes at the start of the text, the bad letter is byte 2 and the message says byte 3.
    // Returns false so that a step can end with "return fail(...)".
    bool fail(std::string_view what) {
        m_stop = BoundedJson::Outcome::Malformed;
        m_error = fmt::format("{} at byte {}", what, m_pos);
        return false;
    }

    bool count_value() {
        // The value that breaks the bound is counted too: with max_values 2 the third value stops
        // the parse and the count reported is 3.
        if (++m_values <= m_bounds.max_values) return true;
        m_stop = BoundedJson::Outcome::TooManyValues;
        return false;
    }

    // `depth` is the level this value has if it is a list or an object; scalars ignore it.
    bool value(json& out, int depth) {
        if (at_end()) return fail("end of text where a value was expected");
        if (!count_value()) return false;
        switch (peek()) {
        case '{': return object(out, depth);
        case '[': return array(out, depth);
        case '"': {
            std::string text;
            if (!string(text)) return false;
            out = std::move(text);
            return true;
        }
        case 'n': return literal("null", out, nullptr);
        case 't': return literal("true", out, true);
        case 'f': return literal("false", out, false);
        default: return number(out);
        }
    }

    bool literal(std::string_view word, json& out, json what) {
        // substr stops at the end of the text, so a cut-off "nul" merely compares unequal. "nullx"
        // passes here and is refused by the caller, which finds x where a separator or the end
        // should be.
        if (m_text.substr(m_pos, word.size()) != word) return fail("invalid literal");
        m_pos += word.size();
        out = std::move(what);
        return true;
    }

    // Called before the bracket is consumed and before any recursion, so max_depth also bounds the
    // call stack. With max_depth 1, "[[1]]" stops at the inner list.
    bool enter(int depth) {
        if (depth <= m_bounds.max_depth) return true;
        m_stop = BoundedJson::Outcome::TooDeep;
        return false;
    }

    bool array(json& out, int depth) {
        if (!enter(depth)) return false;
        ++m_pos;  // [
        out = json::array();
        auto& items = out.get_ref<json::array_t&>();
        skip_white_space();
        if (take(']')) return true;
        while (true) {
            skip_white_space();
            // The element is built in its final place. The reference stays valid because nothing
            // is added to `items` until the nested call returns. After a comma a value is
            // required, so "[1,]" fails here on the ']'.
            if (!value(items.emplace_back(), depth + 1)) return false;
            skip_white_space();
            if (take(']')) return true;
            if (!take(',')) return fail(at_end() ? "end of text in a list" : "expected ',' or ']'");
        }
    }

    bool object(json& out, int depth) {
        if (!enter(depth)) return false;
        ++m_pos;  // {
        out = json::object();
        auto& members = out.get_ref<json::object_t&>();
        skip_white_space();
        if (take('}')) return true;
        while (true) {
            skip_white_space();
            if (at_end() || peek() != '"') return fail(at_end() ? "end of text in an object" : "expected a key");
            std::string key;
            if (!string(key)) return false;
            skip_white_space();
            if (!take(':')) return fail("expected ':'");
            skip_white_space();
            // Read in place; a repeated key's earlier value gives way, as nlohmann's does.
            json& slot = members[std::move(key)];
            // Frees the earlier value before the new one is read, so the two are never held
            // together. Both still count: {"a":[1],"a":2} counts four values and keeps 2.
            slot = nullptr;
            if (!value(slot, depth + 1)) return false;
            skip_white_space();
            if (take('}')) return true;
            if (!take(',')) return fail(at_end() ? "end of text in an object" : "expected ',' or '}'");
        }
    }

    // Appends the bytes from the reading point to `end`, which hold no quote, backslash nor control
    // character; none of those is part of a multi-byte sequence, so the run is valid UTF-8 alone.
    bool plain_run(std::string& out, size_t end) {
        const std::string_view run = m_text.substr(m_pos, end - m_pos);
        // Must come before the append, as it is the only UTF-8 check the string's raw bytes get.
        if (!is_valid_utf8(run)) return fail("invalid UTF-8 in a string");
        out.append(run);
        m_pos = end;
        return true;
    }

    bool string(std::string& out) {
        ++m_pos;  // opening quote
        while (true) {
            // Each round copies the run up to the next special byte, then deals with that byte: a
            // quote ends the string, a backslash starts an escape, and anything else is a control
            // character.
            if (!plain_run(out, json_plain_run_end(m_text, m_pos))) return false;
            if (at_end()) return fail("end of text in a string");
            const char c = m_text[m_pos++];
            if (c == '"') return true;
            if (c != '\\') return fail("control character in a string");
            if (at_end()) return fail("end of text in a string");
            const char letter = m_text[m_pos++];
            if (const std::optional<char> escaped = json_short_escape(letter)) {
                out += *escaped;
            } else if (letter != 'u' || !unicode_escape(out)) {
                // An outcome still at Parsed means the letter itself was unknown. Otherwise
                // unicode_escape has already recorded a more exact reason, which a second fail
                // would overwrite.
                return m_stop == BoundedJson::Outcome::Parsed ? fail("invalid escape") : false;
            }
        }
    }

    bool hex4(uint32_t& code) {
        // Checked once for all four digits, so the loop below can read without further end checks.
        if (m_pos + 4 > m_text.size()) return fail("end of text in an escape");
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            code <<= 4;
            if (is_digit(c)) code |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') code |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') code |= uint32_t(c - 'A' + 10);
            else return fail("invalid escape");
        }
        return true;
    }

    // After "\u": one code point, or a surrogate pair written as two escapes.
    bool unicode_escape(std::string& out) {
        uint32_t code = 0;
        if (!hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone trailing surrogate");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (m_text.substr(m_pos, 2) != "\\u") return fail("lone leading surrogate");
            m_pos += 2;
            uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code);
        return true;
    }

    void skip_digits() {
        while (!at_end() && is_digit(peek())) ++m_pos;
    }

    bool number(json& out) {
        const size_t start = m_pos;
        const bool negative = take('-');
        if (at_end() || !is_digit(peek())) return fail("invalid value");
        // Nothing may follow a leading zero: "012" is read as 0, and the caller then refuses the
        // "12" left over.
        if (!take('0')) skip_digits();
        bool integer = true;
        if (take('.')) {
            integer = false;
            if (at_end() || !is_digit(peek())) return fail("invalid number");
            skip_digits();
        }
        if (take('e') || take('E')) {
            integer = false;
            if (!take('+')) take('-');
            if (at_end() || !is_digit(peek())) return fail("invalid number");
            skip_digits();
        }
        const std::string digits(m_text.substr(start, m_pos - start));  // the library reads up to a NUL
        // strtoll and strtoull report overflow only through errno and leave it alone on success,
        // so an old value must be cleared first.
        errno = 0;
        if (integer && negative) {
            const long long parsed = std::strtoll(digits.c_str(), nullptr, 10);
            if (errno == 0) {
                out = static_cast<int64_t>(parsed);
                return true;
            }
        } else if (integer) {
            const unsigned long long parsed = std::strtoull(digits.c_str(), nullptr, 10);
            if (errno == 0) {
                out = static_cast<uint64_t>(parsed);
                return true;
            }
        }
        // Reached by fractions, exponents and integers that overflowed above: 18446744073709551616
        // is one past the unsigned 64-bit range and becomes a double.
        const double parsed = std::strtod(digits.c_str(), nullptr);
        // 1e999 turns into infinity and is refused; a number too small for a double, such as
        // 1e-999, is finite and passes.
        if (!std::isfinite(parsed)) return fail("number out of range");
        out = parsed;
        return true;
    }

    // The key's text when it holds no escape (keys looked for have none), else an empty view.
    std::string_view skip_string() {
        const size_t start = ++m_pos;
        while (true) {
            m_pos = json_plain_run_end(m_text, m_pos);
            if (at_end()) return {};
            const char c = m_text[m_pos++];
            if (c == '"') break;
            // Steps over the escaped character, so that \" does not end the string. Which
            // character it is goes unchecked.
            if (c == '\\') ++m_pos;
        }
        const std::string_view text = m_text.substr(start, m_pos - 1 - start);
        return text.find('\\') == std::string_view::npos ? text : std::string_view();
    }

    // Skips one value, brackets counted without building or checking what they hold.
    void skip_value() {
        // A counter instead of recursion, so nesting of any depth costs no stack. Kinds of bracket
        // are not matched against each other.
        size_t depth = 0;
        while (!at_end()) {
            const char c = peek();
            if (c == '"') {
                // Strings are passed over whole; a bracket or comma inside one must not be
                // counted.
                skip_string();
            } else if (c == '[' || c == '{') {
                ++depth;
                ++m_pos;
            } else if (c == ']' || c == '}' || c == ',') {
                // At depth 0 this character belongs to the enclosing object: it ends a scalar and
                // stays unread for the caller, which looks for the comma.
                if (depth == 0) return;
                ++m_pos;
                // The value ends with the bracket that closes its first one: [1,{"a":2}] goes
                // through depths 1, 2, 1, 0 and stops right behind the last bracket.
                if (c != ',' && --depth == 0) return;
            } else {
                ++m_pos;
            }
        }
    }

    // A view only: the text must outlive the Reader.
    std::string_view m_text;
    JsonBounds m_bounds;
    size_t m_pos = 0;
    size_t m_values = 0;
    // Starts as Parsed and changes only when a step stops the parse, so at the end an untouched
    // value means success.
    BoundedJson::Outcome m_stop = BoundedJson::Outcome::Parsed;
    std::string m_error;
};

}  // namespace

BoundedJson parse_bounded_json(std::string_view text, const JsonBounds& bounds) {
    return Reader(text, bounds).parse_document();
}

json top_level_scalars(std::string_view text, std::initializer_list<std::string_view> keys) {
    // No limit on the count is needed, as only the wanted scalars are built, and the depth goes
    // unused because scalars never call enter.
    return Reader(text, JsonBounds{SIZE_MAX, 1}).top_level_scalars(keys);
}

}  // namespace halvo
