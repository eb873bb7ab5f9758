// The task commands: `get_tasks`, `get_due_tasks`.
#pragma once

namespace halvo {

class CommandTable;

void register_task_commands(CommandTable& table);

}  // namespace halvo
