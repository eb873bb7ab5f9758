/*
 * Settles the endpoint and the key separately through value_of, so one may be built in while the
 * other comes from the environment, and yields a config only when both are found.
 */
#include "updater/updater_config.h"

#include <cstdlib>

#include "core/ascii.h"
#include "core/environment.h"
#include "core/utf8.h"

namespace halvo {

namespace {

std::optional<std::string> value_of(std::string_view built, const char* name, const EnvironmentLookup& environment) {
    std::string value;
    if (!built.empty()) {
        // A built value of nothing but white space still shuts out the environment: it trims to
        // empty and ends as absent below.
        value = trim_ascii_white_space(built);
    } else {
        auto found = environment(name);
        // lossy_utf8 alters text that is not valid UTF-8, so any difference from the original
        // marks it as invalid.
        if (!found || lossy_utf8(*found) != *found) return std::nullopt;
        value = trim_ascii_white_space(*found);
    }
    if (value.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<DesktopUpdaterConfig> updater_config_from(std::string_view built_endpoint, std::string_view built_key,
                                                        const EnvironmentLookup& environment) {
    auto endpoint = value_of(built_endpoint, "HALVO_UPDATER_ENDPOINT", environment);
    auto key = value_of(built_key, "HALVO_UPDATER_PUBLIC_KEY", environment);
    if (!endpoint || !key) return std::nullopt;
    return DesktopUpdaterConfig{*endpoint, *key};
}

std::optional<DesktopUpdaterConfig> desktop_updater_config() {
    return updater_config_from(HALVO_BUILT_UPDATER_ENDPOINT, HALVO_BUILT_UPDATER_PUBLIC_KEY, environment_value);
}

}  // namespace halvo
