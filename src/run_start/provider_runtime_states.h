// The pages' question "which providers are configured and available": every given provider
// configuration is resolved into its launch spec and the list goes to the sidecar in one
// "describe_providers" request. The sidecar's answer reaches the pages as a `sidecar_message`
// ("provider_runtime_states" with the same `origin`); nothing here waits for it or reads it.
//
// Any thread; takes no lock of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/halvo_config.h"
#include "core/result.h"

namespace halvo {

// {"origin":…,"providerConfigs":[…],"type":"describe_providers"} with each configuration's launch
// spec, in the given order. Error: the first launch-spec failure's text (nothing is built).
Result<std::string> describe_providers_request(const std::filesystem::path& app_data_dir,
                                               const std::vector<ProviderConfig>& configs,
                                               const std::optional<std::string>& origin);

// Builds the request and queues it for the sidecar. Errors: the launch spec's text (nothing is
// sent), the hand-over's ("sidecar not started").
Result<void> describe_provider_runtime_states(const std::filesystem::path& app_data_dir,
                                              const std::vector<ProviderConfig>& configs,
                                              const std::optional<std::string>& origin);

}  // namespace halvo
