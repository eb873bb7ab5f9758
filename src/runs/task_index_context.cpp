#include "runs/task_index_context.h"

#include <cstdio>
#include <optional>

#include <date/date.h>
#include <fmt/format.h>

#include "dev_log/dev_log.h"
#include "notes/notes_clock.h"
#include "runs/query_terms.h"
#include "runs/run_helpers.h"
#include "tasks/task_collection.h"

namespace halvo {

namespace {

constexpr size_t k_listed_tasks = 25;

std::optional<std::string> week_end_of(std::string_view today) {
    int y = 0;
    unsigned m = 0, d = 0;
    char tail = 0;
    std::string text(today);
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
    date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
    if (!ymd.ok()) return std::nullopt;
    return date::format("%Y-%m-%d", date::sys_days(ymd) + date::days{7});
}

bool contains_any_term(std::string_view description, const std::vector<std::string>& terms) {
    std::string lower = ascii_lower(description);
    for (const auto& term : terms)
        if (lower.find(term) != std::string::npos) return true;
    return false;
}

bool task_matches(const TaskItem& task, TaskQueryKind kind, std::string_view today,
                  const std::optional<std::string>& week_end, const std::vector<std::string>& terms) {
    const auto& due = task.effectiveDueDate;
    switch (kind) {
    case TaskQueryKind::Overdue: return !task.checked && due && *due < today;
    case TaskQueryKind::DueToday: return !task.checked && due && *due == today;
    case TaskQueryKind::Upcoming: return !task.checked && due && *due >= today && (!week_end || *due <= *week_end);
    case TaskQueryKind::Pending:
    case TaskQueryKind::AllOpen: return !task.checked;
    case TaskQueryKind::Completed: return task.checked;
    case TaskQueryKind::TextSearch: return terms.empty() ? !task.checked : contains_any_term(task.description, terms);
    }
    return false;
}

std::string task_line(const TaskItem& task) {
    std::string line = fmt::format("- [{}] {}", task.checked ? "x" : " ", task.description);
    if (task.effectiveDueDate) line += " due:" + *task.effectiveDueDate;
    if (task.priority) line += " priority:" + *task.priority;
    if (!task.projects.empty()) line += fmt::format(" projects:{}", fmt::join(task.projects, ","));
    if (!task.contexts.empty()) line += fmt::format(" contexts:{}", fmt::join(task.contexts, ","));
    line += " block:" + task.blockId;
    return line;
}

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
    dev_log_write(LogLevel::Info, "task_query", "resolved",
                  {log_field("query_kind", task_query_kind_name(kind)), log_field("today", today),
                   log_field_u64("total_tasks", tasks.size()), log_field_u64("matched_tasks", matched.size()),
                   log_field_u64("checked_excluded", kind == TaskQueryKind::Completed ? 0 : checked),
                   log_field("date_basis", "local_date")});

    std::string block = "## Deterministic Task Index Context\n"
                        "Use this structured task-index context for the task request. Do not search attachments, "
                        "books, receipts, or imported documents for this operation.\n";
    block += fmt::format("- Query kind: {}\n- Today: {}\n- Matched tasks: {} of {}\n```tasks\n",
                         task_query_kind_name(kind), today, matched.size(), tasks.size());
    for (size_t i = 0; i < matched.size() && i < k_listed_tasks; ++i) block += task_line(*matched[i]) + "\n";
    if (matched.size() > k_listed_tasks)
        block += fmt::format("- \xE2\x80\xA6 {} more matched tasks omitted by task context budget\n",
                             matched.size() - k_listed_tasks);
    block += "```";
    return block;
}

Result<std::string> build_task_index_context(sqlite3& db, const std::filesystem::path& vault, std::string_view user_prompt,
                                             TaskQueryKind kind, std::string_view today) {
    auto tasks = TRY(collect_tasks(db, vault));
    return task_index_block(tasks, user_prompt, kind, today);
}

Result<std::string> build_task_index_context(sqlite3& db, const std::filesystem::path& vault, std::string_view user_prompt,
                                             TaskQueryKind kind) {
    return build_task_index_context(db, vault, user_prompt, kind, local_date_text());
}

}  // namespace halvo
