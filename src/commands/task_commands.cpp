/*
 * Answers the page's two task queries from the vault. Both call load_vault_tasks on each request
 * and share one helper for the JSON; the due query narrows the loaded list first.
 */
#include "commands/task_commands.h"

#include "commands/command_inputs.h"
#include "commands/command_table.h"
#include "notes/notes_clock.h"
#include "tasks/task_collection.h"

namespace halvo {

namespace {

// Starts from an array, so an empty list answers [] and not null.
nlohmann::ordered_json tasks_json(const std::vector<TaskItem>& tasks) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& task : tasks) out.push_back(to_json(task));
    return out;
}

}  // namespace

void register_task_commands(CommandTable& table) {
    table.add("get_tasks", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        return tasks_json(TRY(load_vault_tasks(*state)));
    });
    table.add("get_due_tasks", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        // Local date, not UTC, and taken before loading, so a load that runs past midnight still
        // uses the day the command began.
        const std::string today = local_date_text();
        return tasks_json(due_tasks(TRY(load_vault_tasks(*state)), today));
    });
}

}  // namespace halvo
