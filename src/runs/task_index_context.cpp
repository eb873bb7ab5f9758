/*
 * Builds the prompt block that answers a task question from the task index: counts first, then a
 * capped list of task lines. One path works on tasks already in memory and lists matches in the
 * order given. The other scans the database, judges tasks by light facts or a text mark, sorts the
 * matches and parses only those it lists. Both share the state rules, the line format, the log
 * entry and the block layout.
 */
#include "runs/task_index_context.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <numeric>
#include <optional>

#include <date/date.h>
#include <fmt/format.h>

#include "dev_log/dev_log.h"
#include "index/read_transaction.h"
#include "notes/notes_clock.h"
#include "parser/white_space.h"
#include "runs/query_terms.h"
#include "runs/run_helpers.h"
#include "tasks/task_collection.h"

namespace halvo {

namespace {

// Caps the lines, not the counts: with 40 matches the block lists 25, still reports 40 matched,
// and adds a line for the 15 omitted.
constexpr size_t k_listed_tasks = 25;

// Gives the date seven days after `today`, across month ends too: 2024-02-26 gives 2024-03-04.
// Without a valid date the result is absent, which leaves Upcoming with no upper bound instead of
// failing.
std::optional<std::string> week_end_of(std::string_view today) {
    int y = 0;
    unsigned m = 0, d = 0;
    char tail = 0;
    std::string text(today);
    // The final %c detects trailing text: exactly three conversions means nothing followed the
    // day. The length test turns away unpadded dates such as 2024-3-1.
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
    date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
    if (!ymd.ok()) return std::nullopt;
    return date::format("%Y-%m-%d", date::sys_days(ymd) + date::days{7});
}

// Matches substrings, so the term "tax" also finds "taxi". Only the description is lowered, so the
// terms must arrive in lower case. An empty list matches nothing, which is why callers test for
// that first.
bool contains_any_term(std::string_view description, const std::vector<std::string>& terms) {
    std::string lower = ascii_lower(description);
    for (const auto& term : terms)
        if (lower.find(term) != std::string::npos) return true;
    return false;
}

// Whether a task of this checked state and effective due date matches the kind; a text search here
// is one without content terms.
bool state_matches(bool checked, const std::optional<std::string>& due, TaskQueryKind kind, std::string_view today,
                   const std::optional<std::string>& week_end) {
    // Dates are compared as text, which follows the calendar only while both sides are zero-padded
    // YYYY-MM-DD. Upcoming includes both ends: with today 2024-03-01 it takes 2024-03-01 to
    // 2024-03-08, so a task due today fits DueToday as well. Undated tasks never match the three
    // date kinds.
    switch (kind) {
    case TaskQueryKind::Overdue: return !checked && due && *due < today;
    case TaskQueryKind::DueToday: return !checked && due && *due == today;
    case TaskQueryKind::Upcoming: return !checked && due && *due >= today && (!week_end || *due <= *week_end);
    case TaskQueryKind::Pending:
    case TaskQueryKind::AllOpen:
    case TaskQueryKind::TextSearch: return !checked;
    case TaskQueryKind::Completed: return checked;
    }
    return false;
}

// With terms, a text search looks at the description alone, so completed tasks can match too.
bool task_matches(const TaskItem& task, TaskQueryKind kind, std::string_view today,
                  const std::optional<std::string>& week_end, const std::vector<std::string>& terms) {
    if (kind == TaskQueryKind::TextSearch && !terms.empty()) return contains_any_term(task.description, terms);
    return state_matches(task.checked, task.effectiveDueDate, kind, today, week_end);
}

// Optional parts appear only when set, and the block id closes the line, as in "- [ ] Pay rent
// due:2024-05-01 projects:home,bank block:b7".
std::string task_line(const TaskItem& task) {
    std::string line = fmt::format("- [{}] {}", task.checked ? "x" : " ", task.description);
    if (task.effectiveDueDate) line += " due:" + *task.effectiveDueDate;
    if (task.priority) line += " priority:" + *task.priority;
    if (!task.projects.empty()) line += fmt::format(" projects:{}", fmt::join(task.projects, ","));
    if (!task.contexts.empty()) line += fmt::format(" contexts:{}", fmt::join(task.contexts, ","));
    line += " block:" + task.blockId;
    return line;
}

void log_resolved(TaskQueryKind kind, std::string_view today, size_t total, size_t matched, size_t checked) {
    dev_log_write(LogLevel::Info, "task_query", "resolved",
                  {log_field("query_kind", task_query_kind_name(kind)), log_field("today", today),
                   log_field_u64("total_tasks", total), log_field_u64("matched_tasks", matched),
                   log_field_u64("checked_excluded", kind == TaskQueryKind::Completed ? 0 : checked),
                   log_field("date_basis", "local_date")});
}

// The block around the lines of the first matched tasks (at most the listed cap).
std::string block_text(TaskQueryKind kind, std::string_view today, size_t total, size_t matched,
                       const std::vector<std::string>& lines) {
    std::string block = "## Deterministic Task Index Context\n"
                        "Use this structured task-index context for the task request. Do not search attachments, "
                        "books, receipts, or imported documents for this operation.\n";
    block += fmt::format("- Query kind: {}\n- Today: {}\n- Matched tasks: {} of {}\n```tasks\n",
                         task_query_kind_name(kind), today, matched, total);
    for (const auto& line : lines) block += line + "\n";
    // The remainder is worked out from the cap, not from `lines`, so callers must pass exactly the
    // smaller of `matched` and the cap. The note stays inside the fence opened above.
    if (matched > k_listed_tasks)
        block += fmt::format("- \xE2\x80\xA6 {} more matched tasks omitted by task context budget\n",
                             matched - k_listed_tasks);
    block += "```";
    return block;
}

// Whether task lines match a text search with content terms. A description is read only for lines
// holding a term: every run of letters and digits of it is in the source line, and a term is such a
// run. The lowered line is kept in one buffer from line to line.
class TextSearchMarks {
public:
    explicit TextSearchMarks(const std::vector<std::string>& terms) : m_terms(terms) {}

    bool operator()(std::string_view content) {
        const std::string_view trimmed = trim_white_space(content);
        if (trimmed.find("<!--") == std::string_view::npos) {
            // Assigning into the member reuses its capacity, so a long scan seldom allocates.
            // Bytes outside A to Z, including those of UTF-8 letters, stay unchanged.
            m_lower.assign(trimmed);
            for (char& c : m_lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        } else {
            m_lower = ascii_lower(task_source_line(content));
        }
        // This cheap test may let too much through but must not reject a real match. A term found
        // only outside the description passes here and fails the check on the parsed description.
        if (!holds_term(m_lower)) return false;
        auto parsed = parse_task_line(content);
        return parsed && contains_any_term(parsed->description, m_terms);
    }

private:
    bool holds_term(std::string_view lower) const {
        for (const auto& term : m_terms)
            if (lower.find(term) != std::string_view::npos) return true;
        return false;
    }

    // Held by reference, so the vector must outlive this object and any std::function that wraps
    // it.
    const std::vector<std::string>& m_terms;
    std::string m_lower;
};

}  // namespace

std::string task_index_block(const std::vector<TaskItem>& tasks, std::string_view user_prompt, TaskQueryKind kind,
                             std::string_view today) {
    const auto week_end = week_end_of(today);
    const auto terms = query_term_classes(user_prompt).content_terms;
    std::vector<const TaskItem*> matched;
    size_t checked = 0;
    for (const auto& task : tasks) {
        if (task.checked) ++checked;
        if (task_matches(task, kind, today, week_end, terms)) matched.push_back(&task);
    }
    log_resolved(kind, today, tasks.size(), matched.size(), checked);
    std::vector<std::string> lines;
    // The order is that of `tasks`; nothing is sorted here, so the caller decides which matches
    // make the list.
    for (size_t i = 0; i < matched.size() && i < k_listed_tasks; ++i) lines.push_back(task_line(*matched[i]));
    return block_text(kind, today, tasks.size(), matched.size(), lines);
}

Result<std::string> build_task_index_context(sqlite3& db, const std::filesystem::path& vault, std::string_view user_prompt,
                                             TaskQueryKind kind, std::string_view today) {
    // Only the listed tasks are parsed in full; the rest are counted from their facts (a text search
    // marks its matches during the scan). The listed ones are the first matches in collect_tasks'
    // order, found order breaking ties; their blocks are read back in the same read state.
    const auto week_end = week_end_of(today);
    // The prompt's words matter only for a text search; for other kinds the terms go unused.
    const auto terms = query_term_classes(user_prompt).content_terms;
    const bool searches_text = kind == TaskQueryKind::TextSearch && !terms.empty();
    std::function<bool(std::string_view)> mark;
    if (searches_text) mark = TextSearchMarks(terms);
    auto matches = [&](const IndexedTask& task) {
        return searches_text ? task.marked
                             : state_matches(task.facts.checked, task.facts.effectiveDueDate, kind, today, week_end);
    };
    // Opened before the scan because the row numbers it collects are looked up again below.
    // Without one snapshot, another connection could change or delete a row in between.
    ReadTransaction transaction(db);
    TRY(transaction.begin_unless_open());
    const auto found = TRY(collect_indexed_tasks(db, vault, mark, matches));
    const std::vector<IndexedTask>& tasks = found.kept;
    // Indices are sorted instead of the tasks, so each index still records the found order for
    // breaking ties.
    std::vector<size_t> matched(tasks.size());
    std::iota(matched.begin(), matched.end(), size_t(0));
    const size_t listed = std::min(matched.size(), k_listed_tasks);
    // Only the first `listed` positions end up sorted; the rest are in no particular order and
    // serve just for the count.
    std::partial_sort(matched.begin(), matched.begin() + std::ptrdiff_t(listed), matched.end(), [&](size_t a, size_t b) {
        const TaskLineFacts& fa = tasks[a].facts;
        const TaskLineFacts& fb = tasks[b].facts;
        // The order is asked both ways because partial_sort is not stable. If neither task comes
        // before the other, as with equal due date and priority, the lower index wins: task 3
        // before task 7.
        if (due_then_priority_before(fa.effectiveDueDate, fa.priority, fb.effectiveDueDate, fb.priority)) return true;
        if (due_then_priority_before(fb.effectiveDueDate, fb.priority, fa.effectiveDueDate, fa.priority)) return false;
        return a < b;
    });
    std::vector<std::string> lines;
    for (size_t i = 0; i < listed; ++i) {
        auto [block_id, content] = TRY(indexed_task_block(db, tasks[matched[i]].blockRow));
        auto item = parse_task_line(content);
        // Skipping the line instead would leave the list shorter than the count in the block says.
        if (!item) return Error("task facts and the task grammar disagree on: " + content);
        // The parser saw only the line's text, so the id is taken from the block's row.
        item->blockId = std::move(block_id);
        lines.push_back(task_line(*item));
    }
    TRY(transaction.finish());
    log_resolved(kind, today, found.total, matched.size(), found.checked);
    return block_text(kind, today, found.total, matched.size(), lines);
}

Result<std::string> build_task_index_context(sqlite3& db, const std::filesystem::path& vault, std::string_view user_prompt,
                                             TaskQueryKind kind) {
    // The date is read once, so the matching, the week's end and the printed day agree even if
    // midnight passes during the scan.
    return build_task_index_context(db, vault, user_prompt, kind, local_date_text());
}

}  // namespace halvo
