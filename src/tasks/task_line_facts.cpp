#include "tasks/task_line_facts.h"

#include <algorithm>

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
// matches: a run of a-z starting a word, a colon, then at least one non-blank up to a blank.
std::optional<std::string> last_due_value(std::string_view work) {
    std::optional<std::string> due;
    size_t p = 0;
    while (p < work.size()) {
        if (!is_lower(work[p]) || (p > 0 && is_word(work[p - 1]))) {
            ++p;
            continue;
        }
        size_t colon = p;
        while (colon < work.size() && is_lower(work[colon])) ++colon;
        if (colon + 1 >= work.size() || work[colon] != ':' || work[colon + 1] == ' ') {
            p = colon;  // no match starts inside the run: each letter follows a word character
            continue;
        }
        size_t end = colon + 1;
        while (end < work.size() && work[end] != ' ') ++end;
        if (work.substr(p, colon - p) == "due") due = std::string(work.substr(colon + 1, end - colon - 1));
        p = end;
    }
    return due;
}

std::optional<TaskLineFacts> facts_of_parsed(std::string_view content) {
    auto task = parse_task_line(content);
    if (!task) return std::nullopt;
    return TaskLineFacts{task->checked, std::move(task->priority), std::move(task->effectiveDueDate)};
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
    TaskLineFacts facts;
    std::string with_comments_removed;
    std::string_view line = trim_white_space(content);
    if (line.find("<!--") != std::string_view::npos) {
        with_comments_removed = task_source_line(line);
        line = with_comments_removed;
    }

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

}  // namespace halvo
