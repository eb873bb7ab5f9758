#include "commands/provider_commands.h"

#include "commands/command_table.h"
#include "openrouter/openrouter_capabilities.h"
#include "provider_runtime/provider_descriptor.h"

namespace halvo {

void register_provider_commands(CommandTable& table) {
    // The key used is the request's own, never one from the configuration or the secret store.
    table.add("check_openrouter_model_capabilities", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto request = TRY(in.record<OpenRouterCapabilityCheckRequest>("request", openrouter_check_request_from_json));
        auto report = fetch_openrouter_model_capabilities(request);
        if (!report.ok()) return Error(report.error().message());
        return to_json(report.value());
    });
    table.add("list_provider_runtime_descriptors", CommandRun::Call,
              [](CommandInputs&) -> Result<nlohmann::ordered_json> { return provider_descriptors_to_json(); });
}

}  // namespace halvo
