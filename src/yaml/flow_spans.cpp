/*
 * Finds the byte offsets of the entries of a flow collection without building a value tree.
 * scan_flow_collection() checks for an opening bracket and hands over to a FlowScanner, where
 * collection(), entry() and node() call each other recursively. They share one cursor, m_at: each
 * picks up where the last one stopped, so the order of calls matters. A refusal at any depth makes
 * the whole scan answer none. key_text_of() is the one function here that decodes text, through
 * parse().
 */
#include "yaml/flow_spans.h"

#include "yaml/yaml_reader.h"

namespace halvo::yaml {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

class FlowScanner {
public:
    explicit FlowScanner(std::string_view text) : m_text(text) {}

    // Expects an opening bracket at text[at] and leaves m_at just past the closing one, which is
    // how node() learns where a nested collection ends. The outermost call passes depth 1, so the
    // 65th nested collection is refused.
    std::optional<FlowCollection> collection(size_t at, int depth) {
        if (depth > k_max_depth) return std::nullopt;
        FlowCollection out;
        out.mapping = m_text[at] == '{';
        const char close = out.mapping ? '}' : ']';
        out.whole.begin = at;
        m_at = at + 1;
        for (;;) {
            m_at = skip(m_at);
            if (m_at >= m_text.size()) return std::nullopt;
            // Tested before reading an entry, so "[a, ]" ends after one item instead of gaining an
            // empty second one.
            if (m_text[m_at] == close) break;
            if (m_text[m_at] == '?' && (m_at + 1 == m_text.size() || is_blank(m_text[m_at + 1]))) return std::nullopt;
            if (!entry(out, depth)) return std::nullopt;
            m_at = skip(m_at);
            if (m_at >= m_text.size()) return std::nullopt;
            if (m_text[m_at] == ',') {
                ++m_at;
            } else if (m_text[m_at] != close) {
                return std::nullopt;
            }
        }
        out.whole.end = ++m_at;
        return out;
    }

    bool holds_comment() const { return m_comment; }

private:
    bool entry(FlowCollection& out, int depth) {
        auto first = node(depth);
        if (!first) return false;
        m_at = skip(m_at);
        // A plain scalar stops only at a ":" that ends it, so a ":" here separates a key from its
        // value; after a quoted key it may be followed by the value at once.
        const bool pair = m_at < m_text.size() && m_text[m_at] == ':';
        if (!pair) {
            if (out.mapping) {
                out.entries.push_back({*first, std::nullopt});
            } else {
                out.entries.push_back({{}, *first});
            }
            return true;
        }
        if (!out.mapping) return false;
        m_at = skip(m_at + 1);
        // An empty span where the value would start, kept for "{a:}", where node() is not called:
        // both offsets are 3.
        std::optional<TextSpan> value = TextSpan{m_at, m_at};
        if (m_at < m_text.size() && m_text[m_at] != ',' && m_text[m_at] != '}') value = node(depth);
        if (!value) return false;
        out.entries.push_back({*first, *value});
        return true;
    }

    // One value at m_at, its properties included; m_at ends just past it.
    std::optional<TextSpan> node(int depth) {
        const size_t begin = m_at;
        // Several properties may stand before a value, as in "&x !!str a"; begin stays on the
        // first, so the span covers them too.
        while (m_at < m_text.size() && (m_text[m_at] == '&' || m_text[m_at] == '!')) {
            while (m_at < m_text.size() && !is_blank(m_text[m_at]) && !is_flow_indicator(m_text[m_at])) ++m_at;
            m_at = skip(m_at);
        }
        if (m_at >= m_text.size()) return std::nullopt;
        const char c = m_text[m_at];
        if (c == '[' || c == '{') {
            auto inner = collection(m_at, depth + 1);
            if (!inner) return std::nullopt;
            return TextSpan{begin, m_at};
        }
        if (c == '"' || c == '\'') {
            auto end = quoted_scalar_end(m_text, m_at);
            if (!end) return std::nullopt;
            m_at = *end;
            return TextSpan{begin, m_at};
        }
        // end trails the last non-blank byte, so blanks inside the scalar are kept and those after
        // it are not: "[a b , c]" gives [1, 4) for the first item.
        size_t end = m_at;
        while (m_at < m_text.size() && !ends_plain(m_at)) {
            if (!is_blank(m_text[m_at])) end = m_at + 1;
            ++m_at;
        }
        m_at = end;
        return TextSpan{begin, end};
    }

    // skip_blanks_and_comments, noting a comment skipped.
    size_t skip(size_t at) {
        const size_t end = skip_blanks_and_comments(m_text, at);
        // Only blanks and comments are skipped, so a "#" in that stretch belongs to a comment. The
        // flag is never reset, which carries comments in nested collections up to the outermost
        // one.
        m_comment = m_comment || m_text.substr(at, end - at).find('#') != std::string_view::npos;
        return end;
    }

    // "a:b" and "a#b" stay one scalar: ":" needs a blank, an indicator or the end of the text
    // after it, and "#" needs a blank before it.
    bool ends_plain(size_t at) const {
        const char c = m_text[at];
        if (is_flow_indicator(c)) return true;
        if (c == '#') return at > 0 && is_blank(m_text[at - 1]);
        if (c != ':') return false;
        return at + 1 == m_text.size() || is_blank(m_text[at + 1]) || is_flow_indicator(m_text[at + 1]);
    }

    std::string_view m_text;
    size_t m_at = 0;
    bool m_comment = false;
};

}  // namespace

std::optional<FlowCollection> scan_flow_collection(std::string_view text, size_t at) {
    if (at >= text.size() || (text[at] != '[' && text[at] != '{')) return std::nullopt;
    FlowScanner scanner(text);
    auto out = scanner.collection(at, 1);
    if (out) out->holds_comment = scanner.holds_comment();
    return out;
}

std::optional<size_t> quoted_scalar_end(std::string_view text, size_t at) {
    if (at >= text.size()) return std::nullopt;
    const char quote = text[at];
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (quote == '"' && text[i] == '\\') {
            ++i;
        } else if (text[i] == quote) {
            // In 'a''b' the quote at offset 2 is followed by another, so both are passed over; the
            // one at 5 closes the scalar and 6 is returned.
            if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                ++i;
            } else {
                return i + 1;
            }
        }
    }
    return std::nullopt;
}

size_t skip_blanks_and_comments(std::string_view text, size_t at) {
    while (at < text.size()) {
        if (is_blank(text[at])) {
            ++at;
        } else if (text[at] == '#' && (at == 0 || is_blank(text[at - 1]))) {
            at = text.find_first_of("\r\n", at);
            if (at == std::string_view::npos) return text.size();
        } else {
            break;
        }
    }
    return at;
}

std::optional<std::string> key_text_of(std::string_view written) {
    if (written.empty() || (written[0] != '"' && written[0] != '\'')) {
        // Converter::mapping() names null keys "null" as well, so "~" here matches the key in the
        // parsed tree.
        if (plain_scalar(written).is_null()) return "null";
        return std::string(written);
    }
    auto read = parse(written);
    if (!read.ok() || !read->is_string()) return std::nullopt;
    return read->text;
}

}  // namespace halvo::yaml
