// Where updates come from and the key they are signed with.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvo {

struct DesktopUpdaterConfig {
    std::string endpoint;    // the manifest's URL
    std::string public_key;  // base64 of the minisign public-key file (152 characters)
};

// Read anew on each call. Each value is the one built into the program under its name; only when
// the build carries none is the environment variable of the same name read
// ("HALVO_UPDATER_ENDPOINT", "HALVO_UPDATER_PUBLIC_KEY"; text that is not valid UTF-8 counts as
// absent). Values are trimmed; an empty one is absent. None unless both are present.
std::optional<DesktopUpdaterConfig> desktop_updater_config();

// The same rule with the built values and the environment given (tests).
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<DesktopUpdaterConfig> updater_config_from(std::string_view built_endpoint, std::string_view built_key,
                                                        const EnvironmentLookup& environment);

}  // namespace halvo
