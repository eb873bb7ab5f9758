// The body of the `dev_log_event` command: lets a page write one diagnostic-log line.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/json_reader.h"
#include "core/result.h"
#include "dev_log/dev_log.h"

namespace halvo {

struct DevLogEventInput {
    std::string component;
    std::string event;
    std::optional<std::string> level;
    std::optional<JsonNode> fields;  // any JSON value; only an object gives fields
};

// Reads the command's `input` argument. Unknown members are ignored. Errors: "missing field
// `component`", "missing field `event`", "duplicate field `{key}`", "invalid type: {found},
// expected a string", "invalid type: {found}, expected struct DevLogEventInput".
Result<DevLogEventInput> dev_log_event_input_from_json(const JsonNode& value);

// The fields a page sent: object members in ascending byte order of keys, at most 20, each value
// as text (strings bare, numbers as the JSON writer gives them, arrays and objects compact JSON).
LogFields dev_log_event_fields(const JsonNode& fields);

// "warn"/"warning" -> Warn, "error" -> Error (ASCII case ignored), anything else or none -> Info.
LogLevel dev_log_event_level(const std::optional<std::string>& level);

// Writes the line when the log is open and answers true; answers false (doing nothing, not even
// converting fields) when it is closed. Never fails.
bool dev_log_event(const DevLogEventInput& input);

// A double as the JSON writer gives it: shortest form that reads back the same, integral values
// keeping ".0" (1.5, 100.0), exponent only for very large or small values (1e16, 1.5e-7).
std::string format_json_double(double value);

}  // namespace halvo
