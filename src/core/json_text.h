// Writing compact JSON text piece by piece, for answers too large to build as a JSON value first
// (a value of tens of thousands of objects cost more to build, write and free than the work that
// found them). The bytes are exactly those dump_compact writes for the same value.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvo {

// Appends `text` as a JSON string: quoted, '"', '\\' and control characters escaped, other
// characters as they are, invalid UTF-8 as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Appends `value` written compactly.
void append_json_compact(std::string& out, const nlohmann::ordered_json& value);

}  // namespace halvo
