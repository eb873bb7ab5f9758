// Commands on AI run records: set_ai_run_source_refs and abort_query.
#pragma once

namespace halvo {

class CommandTable;

void register_runs_commands(CommandTable& table);

}  // namespace halvo
