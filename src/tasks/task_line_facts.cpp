#include "tasks/task_line_facts.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "parser/blocks.h"
#include "parser/white_space.h"
#include "tasks/task_lines.h"

namespace halvo {

namespace {

// In printable ASCII the grammar's classes are plain byte tests: white space is the blank alone,
// a digit is 0-9, a word character is a letter, digit or underscore.
bool printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_word(char c) { return is_digit(c) || is_lower(c) || (c >= 'A' && c <= 'Z') || c == '_'; }

size_t skip_blanks(std::string_view text, size_t i) {
    while (i < text.size() && text[i] == ' ') ++i;
    return i;
}

// The value of the last "due:" pair, found as the key-value pattern's left-to-right scan finds its
// matches. A match is a run of a-z starting a word, a colon, then at least one non-blank up to a
// blank; so each match is found from its colon: the run before the colon must be a whole word,
// and no match starts inside the value of the one before.
std::optional<std::string> last_due_value(std::string_view work) {
    std::optional<std::string> due;
    size_t from = 0;
    for (size_t colon = work.find(':'); colon != std::string_view::npos; colon = work.find(':', from)) {
        size_t start = colon;
        while (start > from && is_lower(work[start - 1])) --start;
        from = colon + 1;
        if (start == colon || (start > 0 && is_word(work[start - 1]))) continue;
        if (colon + 1 >= work.size() || work[colon + 1] == ' ') continue;
        size_t end = work.find(' ', colon + 1);
        if (end == std::string_view::npos) end = work.size();
        if (work.substr(start, colon - start) == "due") due = std::string(work.substr(colon + 1, end - colon - 1));
        from = end;
    }
    return due;
}

std::optional<TaskLineFacts> facts_of_parsed(std::string_view content) {
    auto task = parse_task_line(content);
    if (!task) return std::nullopt;
    return TaskLineFacts{task->checked, std::move(task->priority), std::move(task->effectiveDueDate)};
}

// Printable ASCII that neither starts nor ends with a blank and holds no two blanks in a row,
// checked eight bytes at a time (a false "no" only sends the line the general way).
bool is_plain_collapsed(std::string_view text) {
    constexpr uint64_t k_ones = 0x0101010101010101ull, k_highs = 0x8080808080808080ull, k_blanks = 0x20 * k_ones;
    if (text.empty() || text.front() == ' ' || text.back() == ' ') return text.empty();
    bool blank_before = false;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        // A byte below the blank or at or above 0x7F sets its high bit in one of the three.
        if (((word - k_blanks) | (word + k_ones) | word) & k_highs) return false;
        // Blanks become zero bytes; every zero byte is marked (a byte after one may be too).
        const uint64_t zeros = word ^ k_blanks;
        const uint64_t marks = (zeros - k_ones) & ~zeros & k_highs;
        if ((marks & (marks >> 8)) || (blank_before && (marks & 0x80))) return false;
        blank_before = (marks >> 63) != 0;
    }
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E || (c == ' ' && blank_before)) return false;
        blank_before = c == ' ';
    }
    return true;
}

// The facts of a trimmed printable-ASCII line without comments.
std::optional<TaskLineFacts> facts_of_plain_line(std::string_view line) {
    TaskLineFacts facts;
    // "-", blanks, "[ ]" or "[x]", blanks, then at least one character.
    if (line.size() < 2 || line[0] != '-' || line[1] != ' ') return std::nullopt;
    size_t i = skip_blanks(line, 1);
    if (i + 3 > line.size() || line[i] != '[' || (line[i + 1] != ' ' && line[i + 1] != 'x') || line[i + 2] != ']')
        return std::nullopt;
    facts.checked = line[i + 1] == 'x';
    i += 3;
    if (i >= line.size() || line[i] != ' ') return std::nullopt;
    std::string_view work = line.substr(skip_blanks(line, i));
    if (work.empty()) return std::nullopt;

    if (work.size() >= 4 && work[0] == '(' && work[1] >= 'A' && work[1] <= 'Z' && work[2] == ')' && work[3] == ' ') {
        facts.priority = std::string(1, work[1]);
        work.remove_prefix(skip_blanks(work, 3));
    }
    std::optional<std::string> created;
    if (work.size() >= 11 && is_digit(work[0]) && is_digit(work[1]) && is_digit(work[2]) && is_digit(work[3]) &&
        work[4] == '-' && is_digit(work[5]) && is_digit(work[6]) && work[7] == '-' && is_digit(work[8]) &&
        is_digit(work[9]) && work[10] == ' ') {
        created = std::string(work.substr(0, 10));
        work.remove_prefix(skip_blanks(work, 10));
    }
    auto due = last_due_value(work);
    facts.effectiveDueDate = due ? std::move(due) : std::move(created);
    return facts;
}

}  // namespace

std::string task_source_line(std::string_view content) {
    const std::string_view trimmed = trim_white_space(content);
    // Without "<!--" no id comment can match.
    if (trimmed.find("<!--") == std::string_view::npos) return std::string(trimmed);
    return std::string(trim_white_space(ID_COMMENT_RE().replace_all(trimmed, "")));
}

std::optional<TaskLineFacts> task_line_facts(std::string_view content) {
    if (!printable_ascii(content)) return facts_of_parsed(content);
    std::string with_comments_removed;
    std::string_view line = trim_white_space(content);
    if (line.find("<!--") != std::string_view::npos) {
        with_comments_removed = task_source_line(line);
        line = with_comments_removed;
    }
    return facts_of_plain_line(line);
}

std::optional<TaskLineFacts> task_line_facts(std::string_view content, std::string& key) {
    // Most task lines are printable ASCII with single blanks and no comment: such a line is its
    // own source line and its own key.
    if (is_plain_collapsed(content) && content.find('<') == std::string_view::npos) {
        auto facts = facts_of_plain_line(content);
        if (facts) key.append(content);
        return facts;
    }
    auto facts = task_line_facts(content);
    if (facts) append_task_duplicate_key(content, key);
    return facts;
}

}  // namespace halvo
