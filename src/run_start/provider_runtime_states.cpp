/*
 * Turns provider configurations into one request text and hands it to the sidecar. Building comes
 * first and completely, so a configuration that cannot be resolved means nothing is queued.
 * Success of the second function says only that the request was handed over.
 */
#include "run_start/provider_runtime_states.h"

#include "acp_installer/launch_spec.h"
#include "core/json_reader.h"
#include "run_start/run_request.h"
#include "sidecar/sidecar_supervisor.h"

namespace halvo {

Result<std::string> describe_providers_request(const std::filesystem::path& app_data_dir,
                                               const std::vector<ProviderConfig>& configs,
                                               const std::optional<std::string>& origin) {
    // Starts as an array so that an empty list of configurations is sent as [] and not null.
    nlohmann::json resolved = nlohmann::json::array();
    for (const auto& config : configs) {
        auto spec = build_provider_launch_spec(app_data_dir, config);
        // One failing configuration ends the whole request; only its message is passed on.
        if (!spec.ok()) return Error(spec.error().message());
        resolved.push_back(write_provider_config_json(spec.value()));
    }
    // nlohmann::json sorts object keys, so the order written here does not show in the text.
    nlohmann::json request = {{"type", "describe_providers"},
                              {"providerConfigs", std::move(resolved)},
                              {"origin", value_or_null<nlohmann::json>(origin)}};
    return request_text(request);
}

Result<void> describe_provider_runtime_states(const std::filesystem::path& app_data_dir,
                                              const std::vector<ProviderConfig>& configs,
                                              const std::optional<std::string>& origin) {
    auto text = TRY(describe_providers_request(app_data_dir, configs, origin));
    auto sent = send_sidecar_request(std::move(text));
    if (!sent.ok()) return Error(sent.error().message());
    return {};
}

}  // namespace halvo
