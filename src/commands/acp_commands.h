// Commands of the ACP agents: the registry's agent list, managed installs and their removal.
#pragma once

namespace halvo {

class CommandTable;

// list_acp_registry_agents and install_managed_acp_agent (one task per call, the install
// sending acp_install_progress), uninstall_managed_acp_agent.
void register_acp_commands(CommandTable& table);

}  // namespace halvo
