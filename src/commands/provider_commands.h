// Commands that let Settings and the set-up page work with providers before anything is saved.
#pragma once

namespace halvo {

class CommandTable;

// check_openrouter_model_capabilities, list_provider_runtime_descriptors.
void register_provider_commands(CommandTable& table);

}  // namespace halvo
