/*
 * Turns the text of a list item into a task's fields, and into the key by which duplicate tasks
 * are dropped. Parsing works from the left: checkbox, priority, created date, each matched only at
 * the start of what is left. Pairs, projects and contexts are then picked out of the remainder,
 * and what survives their removal is the description. The key is built from the whole line
 * instead, with comments cut and white space collapsed. task_line_facts reads some of these fields
 * by hand, so a grammar change here must be made there too.
 */
#include "tasks/task_lines.h"

#include <algorithm>

#include "core/json_reader.h"
#include "parser/blocks.h"
#include "parser/white_space.h"
#include "tasks/task_line_facts.h"

namespace halvo {

// Only a lower-case "x" counts as checked, and "- [ ]" with nothing after it is no task.
const Regex& TASK_LINE_RE() {
    static const Regex re = Regex::must(R"(^-\s+\[( |x)\]\s+(.+)$)");
    return re;
}
const Regex& PRIORITY_RE() {
    static const Regex re = Regex::must(R"(^\(([A-Z])\)\s+)");
    return re;
}
const Regex& CREATED_DATE_RE() {
    static const Regex re = Regex::must(R"(^(\d{4}-\d{2}-\d{2})\s+)");
    return re;
}
// The value runs to the next white space, colons included: "re:due:5" is one pair with key "re",
// and no "due" is found in it.
const Regex& KEY_VALUE_RE() {
    static const Regex re = Regex::must(R"(\b([a-z]+):([^\s]+))");
    return re;
}
const Regex& PROJECT_RE() {
    static const Regex re = Regex::must(R"(\+([^\s]+))");
    return re;
}
const Regex& CONTEXT_RE() {
    static const Regex re = Regex::must(R"(@([^\s]+))");
    return re;
}

namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// collapse_white_space of ASCII text, appended: the white space is the blank and tab to carriage
// return, so one pass and no decoding.
void append_collapsed_ascii(std::string_view text, std::string& out) {
    auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    bool first = true;
    size_t i = 0;
    while (true) {
        while (i < text.size() && is_space(text[i])) ++i;
        if (i == text.size()) return;
        size_t end = i;
        while (end < text.size() && !is_space(text[end])) ++end;
        // `first` decides, not out.empty(), because `out` may already hold the keys of other
        // tasks.
        if (!first) out += ' ';
        first = false;
        out.append(text.substr(i, end - i));
        i = end;
    }
}

// Splits on Unicode white space and joins the pieces with one blank.
std::string collapse_white_space(std::string_view text) {
    if (is_ascii(text)) {
        auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        // Most text is already collapsed: words split by single blanks, none at either end.
        bool collapsed = text.empty() || (!is_space(text.front()) && !is_space(text.back()));
        // Reading text[i + 1] stays in range: the last byte is known not to be white space here.
        for (size_t i = 0; collapsed && i < text.size(); ++i)
            if (is_space(text[i]) && (text[i] != ' ' || is_space(text[i + 1]))) collapsed = false;
        if (collapsed) return std::string(text);
        std::string out;
        out.reserve(text.size());
        append_collapsed_ascii(text, out);
        return out;
    }
    std::string out;
    while (true) {
        text = trim_leading_white_space(text);
        if (text.empty()) return out;
        size_t end = 0;
        while (end < text.size()) {
            std::string_view rest = text.substr(end);
            // A word ends at the first byte where trimming would remove something, so both loops
            // share one notion of white space.
            if (trim_leading_white_space(rest).size() != rest.size()) break;
            ++end;
        }
        if (!out.empty()) out += ' ';
        out += text.substr(0, end);
        text.remove_prefix(end);
    }
}

}  // namespace

nlohmann::ordered_json to_json(const TaskItem& task) {
    nlohmann::ordered_json out;
    out["blockId"] = task.blockId;
    out["sourcePageId"] = value_or_null(task.sourcePageId);
    out["sourcePageTitle"] = value_or_null(task.sourcePageTitle);
    out["sourceLine"] = task.sourceLine;
    out["checked"] = task.checked;
    out["priority"] = value_or_null(task.priority);
    out["created"] = value_or_null(task.created);
    out["description"] = task.description;
    out["projects"] = task.projects;
    out["contexts"] = task.contexts;
    out["dueDate"] = value_or_null(task.dueDate);
    out["effectiveDueDate"] = value_or_null(task.effectiveDueDate);
    out["dueTime"] = value_or_null(task.dueTime);
    out["doneDate"] = value_or_null(task.doneDate);
    return out;
}

std::optional<TaskItem> parse_task_line(std::string_view content) {
    TaskItem task;
    task.sourceLine = task_source_line(content);
    auto match = TASK_LINE_RE().find(task.sourceLine);
    if (!match) return std::nullopt;
    task.checked = match->group(1) == "x";
    std::string work(trim_white_space(match->group(2)));
    if (auto priority = PRIORITY_RE().find(work)) {
        task.priority = std::string(priority->group(1));
        work = work.substr(priority->end());
    }
    // Tried after the priority is cut off: "(A) 2024-05-01 Call" has a created date, while in
    // "2024-05-01 (A) Call" the "(A)" stays in the description.
    if (auto created = CREATED_DATE_RE().find(work)) {
        task.created = std::string(created->group(1));
        work = work.substr(created->end());
    }
    for (const auto& pair : KEY_VALUE_RE().find_all(work)) {
        std::string_view key = pair.group(1);
        std::string value(pair.group(2));
        // A repeated key overwrites, so the last pair wins; last_due_value keeps the same rule.
        if (key == "due") task.dueDate = value;
        else if (key == "t") task.dueTime = value;
        else if (key == "done") task.doneDate = value;
    }
    for (const auto& project : PROJECT_RE().find_all(work)) task.projects.emplace_back(project.group(1));
    for (const auto& context : CONTEXT_RE().find_all(work)) task.contexts.emplace_back(context.group(1));
    // Pairs go first: with projects removed before them, "note:+x" would shrink to "note:", which
    // no longer matches and would stay in the description.
    std::string rest = KEY_VALUE_RE().replace_all(work, "");
    rest = PROJECT_RE().replace_all(rest, "");
    rest = CONTEXT_RE().replace_all(rest, "");
    // Closes the gaps left by the removals: "Call +home now" becomes "Call now".
    task.description = collapse_white_space(rest);
    task.effectiveDueDate = task.dueDate ? task.dueDate : task.created;
    return task;
}

// Must append exactly what task_duplicate_key returns, since DuplicateKeys compares keys made by
// either one.
void append_task_duplicate_key(std::string_view content, std::string& out) {
    const std::string_view trimmed = trim_white_space(content);
    if (trimmed.find("<!--") == std::string_view::npos) {
        // Printable ASCII whose blanks stand alone is its own key (the trimmed text ends in no
        // blank); the first byte that is neither falls back to the general rule.
        size_t i = 0;
        while (i < trimmed.size()) {
            const auto c = static_cast<unsigned char>(trimmed[i]);
            if (c > ' ' && c < 0x80) ++i;
            else if (c == ' ' && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) > ' ') ++i;
            else break;
        }
        if (i == trimmed.size()) return void(out.append(trimmed));
        // Everything before `i` has already passed as ASCII, so only the tail is tested.
        if (is_ascii(trimmed.substr(i))) return append_collapsed_ascii(trimmed, out);
    }
    out += task_duplicate_key(content);
}

// Every closed comment is cut, not just id comments, but the checkbox stays: "- [ ] Call" and "-
// [x] Call" are different keys.
std::string task_duplicate_key(std::string_view content) {
    const std::string_view trimmed = trim_white_space(content);
    if (trimmed.find("<!--") == std::string_view::npos) return collapse_white_space(trimmed);
    std::string text(trimmed);
    for (;;) {
        size_t open = text.find("<!--");
        if (open == std::string::npos) break;
        size_t close = text.find("-->", open);
        // An unclosed comment stays in the key as ordinary text.
        if (close == std::string::npos) break;
        // The search restarts from the beginning because a cut can join its two sides into a new
        // "<!--"; each pass shortens the text, so the loop ends.
        text.erase(open, close + 3 - open);
    }
    return collapse_white_space(text);
}

}  // namespace halvo
