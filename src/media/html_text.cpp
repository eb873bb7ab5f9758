/*
 * Parses a page into a tree and answers from repeated walks over it. One walk finds the title;
 * then each content selector in turn gets a search from the document node, and the first element
 * whose filtered text is long enough wins. If none does, the unfiltered text of the root element
 * is returned. The node helpers hand out views into the tree or the parsed source, so whatever
 * outlives the call is copied into strings.
 */
#include "media/html_text.h"

#include <functional>
#include <vector>

#include "core/text_trim.h"
#include "html/html_tree.h"

namespace halvo {

namespace {

// Must hold before `tag_name` or `attribute` is called, since both read the `v.element` member of
// the node's union. Template nodes use that member too.
bool is_element(const GumboNode* node) {
    return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

bool is_text(const GumboNode* node) {
    return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

// An element unknown to Gumbo has no normalised name, so its name is cut out of the source tag:
// "<x-card id=a>" gives "x-card", in the case the page wrote.
std::string_view tag_name(const GumboNode* node) {
    if (node->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(node->v.element.tag);
    GumboStringPiece piece = node->v.element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return std::string_view(piece.data, piece.length);
}

std::optional<std::string_view> attribute(const GumboNode* node, const char* name) {
    const GumboAttribute* found = gumbo_get_attribute(&node->v.element.attributes, name);
    if (!found) return std::nullopt;
    return std::string_view(found->value);
}

// Compares whole tokens, case-sensitively: "wide content" matches "content", "content-box" does
// not.
bool has_class(const GumboNode* node, std::string_view wanted) {
    auto classes = attribute(node, "class");
    if (!classes) return false;
    std::string_view rest = *classes;
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t\n\f\r");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \t\n\f\r");
        if (rest.substr(0, end) == wanted) return true;
        // `substr(npos)` would throw, so the last token ends the loop with an empty view.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return false;
}

using Matcher = std::function<bool(const GumboNode*)>;

// The matcher keeps only a view of `name`, which must outlive it; the callers pass literals.
Matcher tag_matcher(std::string_view name) {
    return [name](const GumboNode* node) { return tag_name(node) == name; };
}

// Order is priority, not page position: an article late in the page is tried before a main that
// precedes it.
const std::vector<Matcher>& content_selectors() {
    static const std::vector<Matcher> k_selectors = {
        tag_matcher("article"),
        tag_matcher("main"),
        [](const GumboNode* node) { return attribute(node, "role") == std::optional<std::string_view>("main"); },
        [](const GumboNode* node) { return has_class(node, "content"); },
        [](const GumboNode* node) { return attribute(node, "id") == std::optional<std::string_view>("content"); },
        tag_matcher("body"),
    };
    return k_selectors;
}

// The first element that `match` accepts, in document order; null when there is none.
const GumboNode* find_first(const GumboNode* from, const Matcher& match) {
    const GumboNode* found = nullptr;
    walk_html(from, [&](const GumboNode* node) {
        if (!is_element(node) || !match(node)) return HtmlWalk::Into;
        found = node;
        return HtmlWalk::Stop;
    });
    return found;
}

void for_each_text(const GumboNode* from, const std::function<void(const GumboNode*)>& visit) {
    walk_html(from, [&](const GumboNode* node) {
        if (is_text(node)) visit(node);
        return HtmlWalk::Into;
    });
}

bool is_excluded(const GumboNode* node) {
    static constexpr std::string_view k_excluded[] = {"script", "style", "nav", "footer", "header", "aside", "noscript"};
    if (!is_element(node)) return false;
    std::string_view name = tag_name(node);
    for (auto excluded : k_excluded)
        if (name == excluded) return true;
    return false;
}

// Counts a word at its first byte, so " ab c" gives 2 and a run without white space is one word
// however long.
size_t count_words(std::string_view text) {
    size_t words = 0;
    bool in_word = false;
    while (!text.empty()) {
        if (size_t blank = white_space_prefix(text)) {
            in_word = false;
            text.remove_prefix(blank);
            continue;
        }
        if (!in_word) ++words;
        in_word = true;
        text.remove_prefix(1);
    }
    return words;
}

// The text of `element` outside excluded elements. The walk leaves excluded elements out rather
// than looking up each text node's ancestors, which a deep page makes a square amount of work.
std::string filtered_text(const GumboNode* element) {
    std::string out;
    // The walk below sees only `element` and its descendants, so an article inside an aside must
    // be caught here; its empty text then fails the word limit.
    for (const GumboNode* up = element; up; up = up->parent)
        if (is_excluded(up)) return out;
    walk_html(element, [&](const GumboNode* node) {
        if (is_excluded(node)) return HtmlWalk::Past;
        if (!is_text(node)) return HtmlWalk::Into;
        std::string_view piece = trim_white_space(node->v.text.text);
        if (piece.empty()) return HtmlWalk::Into;
        // Inline markup splits words too: "Hel<b>lo</b>" becomes "Hel lo".
        if (!out.empty()) out += ' ';
        out += piece;
        return HtmlWalk::Into;
    });
    return out;
}

std::string whole_text(const GumboNode* root) {
    std::string out;
    bool first = true;
    for_each_text(root, [&](const GumboNode* text) {
        // White-space nodes count as pieces: "a", " ", "b" join into "a", three blanks, "b".
        if (!first) out += ' ';
        first = false;
        out += text->v.text.text;
    });
    return out;
}

}  // namespace

HtmlText extract_html_text(std::string_view html) {
    HtmlText out;
    HtmlTree tree(html);
    const GumboNode* root = tree.document();

    if (const GumboNode* title = find_first(root, tag_matcher("title"))) {
        std::string joined;
        // Pieces are joined without a blank, unlike body text.
        for_each_text(title, [&](const GumboNode* text) { joined += text->v.text.text; });
        out.title = std::string(trim_white_space(joined));
    }
    for (const auto& selector : content_selectors()) {
        const GumboNode* element = find_first(root, selector);
        if (!element) continue;
        std::string text = filtered_text(element);
        // Exactly 50 words is not enough. Only a selector's first match is tried, so a short first
        // article leads on to main, not to a second article.
        if (count_words(text) > 50) {
            out.text = std::move(text);
            return out;
        }
    }
    out.text = whole_text(tree.root());
    return out;
}

}  // namespace halvo
