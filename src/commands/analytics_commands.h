// The usage-analytics commands, and the client and hook every process that runs commands gets.
#pragma once

namespace halvo {

class AppHandle;
class CommandTable;

// get_analytics_status, record_analytics_prompt_response, track_analytics_event.
void register_analytics_commands(CommandTable& table);

// Registers this build's AnalyticsClient as managed state and fills the record hook. The hook
// refers to `app`, which owns it.
void fill_analytics_hooks(AppHandle& app);

}  // namespace halvo
