// Reading environment variables as optional text.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace halvo {

// The variable's value (empty included), or nothing when it is unset.
inline std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The variable's value, or nothing when it is unset or empty: an empty override means no override.
inline std::optional<std::string> nonempty_environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace halvo
