// Commands of AI runs: send_message, abort_query, set_ai_run_source_refs and
// describe_provider_runtime_states.
#pragma once

namespace halvo {

class CommandTable;

void register_runs_commands(CommandTable& table);

}  // namespace halvo
