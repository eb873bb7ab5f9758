/*
 * Shortens wordy prose while keeping the layout of a Markdown reply. compress_assistant_reply
 * splits the text into lines and sorts each by its first visible characters, carrying two flags
 * from line to line for front matter and fenced code. Protected lines are copied; table rows are
 * cut into cells and list items lose their marker for the moment, and what remains goes through
 * compress_reply_line, which applies the phrase patterns in a fixed order. The compiled patterns
 * are the only state shared between calls.
 */
#include "response_compression/response_compression.h"

#include <vector>

#include "core/regex.h"

namespace halvo {

namespace {

struct Patterns {
    Regex blank = Regex::must(R"(^\s*\z)");
    Regex leading_space = Regex::must(R"(^\s*)");
    Regex trailing_space = Regex::must(R"(\s*\z)");
    // Group 1 takes indentation, marker and the space after it, group 2 the text. "  2) Make sure
    // to save" splits into "  2) " and "Make sure to save", while "-5 degrees" is no item because
    // no space follows the dash.
    Regex list_item = Regex::must(R"(^(\s*(?:[-*+]|\d+[.)])\s+)(.*)$)");
    // At least one punctuation mark or space must follow the filler, so "Surely" is left whole
    // although it begins with "sure".
    Regex leading_filler = Regex::must(R"((?i)^\s*(sure|certainly|of course|happy to|i'd recommend)[.!,:;\s]+)");
    Regex might_be_worth = Regex::must(R"((?i)\bit might be worth\b)");
    Regex could_consider = Regex::must(R"((?i)\byou could consider\b)");
    Regex would_be_good = Regex::must(R"((?i)\bit would be good to\b)");
    Regex in_order_to = Regex::must(R"((?i)\bin order to\b)");
    Regex make_sure = Regex::must(R"((?i)\bmake sure to\b)");
    Regex reason_is_because = Regex::must(R"((?i)\bthe reason is because\b)");
    // Group 1 holds the line start or the end of the previous sentence, which must be put back
    // when the transition word is cut.
    Regex transition = Regex::must(R"((?i)(^|[.!?]\s+)(however|furthermore|additionally|in addition),?\s+)");
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// The result is a suffix of `line`, not a copy. compress_reply_line relies on this when it works
// out the indentation from the difference in length. A blank line gives an empty view.
std::string_view without_leading_space(std::string_view line) {
    auto match = patterns().leading_space.find(line);
    return line.substr(match ? match->end() : 0);
}

// The first match replaced by `replacement` (which may name group 1 as "$1").
std::string replace_first(const Regex& regex, std::string_view text, std::string_view group_one_or_text, bool use_group) {
    auto match = regex.find(text);
    if (!match) return std::string(text);
    std::string out(text.substr(0, match->start()));
    // With `use_group` set, the text captured by group 1 takes the place of the match and
    // `group_one_or_text` is ignored.
    out += use_group ? std::string(match->group(1)) : std::string(group_one_or_text);
    out += text.substr(match->end());
    return out;
}

// True for rows such as "| --- | :-: |": bars at both ends and nothing but bars, dashes, colons
// and spaces between. The empty test must come first, since front() and back() need at least one
// character.
bool is_table_separator(std::string_view line) {
    auto head = without_leading_space(line);
    auto trailing = patterns().trailing_space.find(head);
    std::string_view trimmed = head.substr(0, trailing ? trailing->start() : head.size());
    if (trimmed.empty() || trimmed.front() != '|' || trimmed.back() != '|') return false;
    return trimmed.find_first_not_of("|-: ") == std::string_view::npos;
}

// Each cell is treated as a line of its own, so openings are cut in every column: "| Sure, yes |
// However, no |" becomes "| yes | no |". The bars are put back one for one, which keeps the number
// of columns, and a backtick protects only its own cell.
std::string compress_table_row(std::string_view line) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t bar = line.find('|', start);
        out += compress_reply_line(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) return out;
        out += '|';
        start = bar + 1;
    }
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", with no
// empty line after the last line end; a "\r" is dropped only when "\n" follows it.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::string compress_reply_line(std::string_view line) {
    if (line.find('`') != std::string_view::npos) return std::string(line);
    const auto& p = patterns();
    std::string_view head = without_leading_space(line);
    // Indentation and trailing blanks are set aside and added back at the end, so nesting and
    // Markdown's two-space line breaks survive.
    std::string_view leading = line.substr(0, line.size() - head.size());
    auto trailing_match = p.trailing_space.find(head);
    size_t core_size = trailing_match ? trailing_match->start() : head.size();
    std::string_view core = head.substr(0, core_size);
    std::string_view trailing = head.substr(core_size);
    if (core.empty()) return std::string(line);

    // The filler goes first so that a transition word behind it reaches the start of the text:
    // "Sure. However, it works" becomes "However, it works" here and "it works" in the last step.
    std::string text = replace_first(p.leading_filler, core, "", false);
    text = p.might_be_worth.replace_all(text, "consider");
    text = p.could_consider.replace_all(text, "consider");
    text = p.would_be_good.replace_all(text, "ensure");
    text = p.in_order_to.replace_all(text, "to");
    text = p.make_sure.replace_all(text, "ensure");
    text = p.reason_is_because.replace_all(text, "because");
    // Only the first transition in a line is cut. "Done. However, it works" becomes "Done. it
    // works": group 1 restores ". " and the next word keeps its case.
    text = replace_first(p.transition, text, "", true);

    std::string out(leading);
    out += text;
    out += trailing;
    return out;
}

std::string compress_assistant_reply(std::string_view reply) {
    // Returned before splitting, because the loop would drop the final line end.
    if (patterns().blank.is_match(reply)) return std::string(reply);
    auto lines = split_lines(reply);
    std::string out;
    // No replacement is longer than the phrase it stands for, so the size of the reply is enough.
    out.reserve(reply.size());
    bool in_front_matter = false;
    bool in_fence = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::string_view head = without_leading_space(line);
        std::string rewritten;
        if (i == 0 && head == "---") {
            // Only the very first line can open front matter; a later "---" is ordinary text. If
            // no closing "---" follows, the rest of the reply is copied as it is.
            in_front_matter = true;
            rewritten = line;
        } else if (in_front_matter) {
            if (head == "---") in_front_matter = false;
            rewritten = line;
        } else if (head.starts_with("```") || head.starts_with("~~~")) {
            in_fence = !in_fence;
            rewritten = line;
        } else if (in_fence || head.starts_with('#') || is_table_separator(line)) {
            rewritten = line;
        } else if (head.starts_with('|')) {
            rewritten = compress_table_row(line);
        } else if (auto item = patterns().list_item.find(line)) {
            // The filler pattern is anchored to the start of the text, so the marker has to be
            // split off first: "- Sure, done" becomes "- done".
            rewritten = std::string(item->group(1)) + compress_reply_line(item->group(2));
        } else {
            rewritten = compress_reply_line(line);
        }
        if (i) out += '\n';
        out += rewritten;
    }
    return out;
}

}  // namespace halvo
