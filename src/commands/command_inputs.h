// The inputs of one command: keyed arguments read from the call's payload, managed state found
// by type, and the application handle.
//
// Every reader fails with the text the page receives:
//   "invalid args `{key}` for command `{command}`: command {command} missing required key {key}"
//   "invalid args `{key}` for command `{command}`: invalid type: {found}, expected {wanted}"
//   "invalid args `{key}` for command `{command}`: command {command} expected a value for key
//    {key} but the IPC call used a bytes payload"
//   "invalid args `{key}` for command `{command}`: {record reader's message}"
//   "state not managed for field `{key}` on command `{command}`. You must call `.manage()`
//    before using this command"
// A required key is missing when it is absent or when the payload is not a JSON object (a
// payload that does not parse counts as not an object). An optional key that is absent or null,
// or a payload that is not an object, gives no value. Members nobody asks for are ignored.
//
// One object serves one call on one thread; it is not shared.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "state/app_handle.h"
#include "commands/invocation.h"
#include "core/json_reader.h"
#include "core/result.h"

namespace halvo {

// Copies a parsed value with every position cleared, so record readers report argument errors
// without " at line L column C" (the page did not write that text by hand).
JsonNode without_positions(const JsonNode& node);

// "invalid type: {node.describe()}, expected {wanted}".
std::string invalid_type_text(const JsonNode& node, std::string_view wanted);

class CommandInputs {
public:
    CommandInputs(std::string command, const Payload& payload, std::shared_ptr<AppHandle> app);

    const std::string& command() const { return m_command; }

    Result<std::string> string(std::string_view key);
    Result<std::optional<std::string>> optional_string(std::string_view key);
    Result<bool> boolean(std::string_view key);
    Result<std::optional<bool>> optional_boolean(std::string_view key);
    Result<int64_t> integer(std::string_view key);
    Result<std::optional<int64_t>> optional_integer(std::string_view key);
    Result<std::vector<std::string>> string_list(std::string_view key);
    Result<std::optional<std::vector<std::string>>> optional_string_list(std::string_view key);
    Result<std::optional<std::map<std::string, std::string>>> optional_string_map(std::string_view key);
    // Any JSON value; null counts as absent.
    Result<std::optional<JsonNode>> optional_json(std::string_view key);

    // A record read by `reader` from the member (positions cleared). A missing member is the
    // missing-key error; a reader error becomes the last part of the argument error.
    template <typename T, typename Reader>
    Result<T> record(std::string_view key, Reader reader) {
        const JsonNode* node = TRY(required(key));
        auto value = reader(without_positions(*node));
        if (!value.ok()) return argument_error(key, value.error().to_string());
        return std::move(value).release_value();
    }

    // The managed object of type T; `key` only names it in the error.
    template <typename T>
    Result<std::shared_ptr<T>> state(std::string_view key) {
        std::shared_ptr<T> found = m_app ? m_app->states().get<T>() : nullptr;
        if (!found) return state_error(key);
        return found;
    }

    AppHandle& app() { return *m_app; }
    // The call's payload as it came, for a command that reads a large argument as a stream.
    const Payload& payload() const { return m_payload; }
    const std::shared_ptr<AppHandle>& app_ptr() const { return m_app; }

private:
    // The member, or null when absent (or the payload is not an object). Fails for bytes.
    Result<const JsonNode*> lookup(std::string_view key);
    Result<const JsonNode*> required(std::string_view key);
    // The member when present and not null.
    Result<const JsonNode*> optional(std::string_view key);
    Error argument_error(std::string_view key, std::string_view reason) const;
    Error type_error(std::string_view key, const JsonNode& node, std::string_view wanted) const;
    Error state_error(std::string_view key) const;
    const JsonNode& root();

    std::string m_command;
    const Payload& m_payload;
    std::shared_ptr<AppHandle> m_app;
    std::optional<JsonNode> m_root;  // parsed on first use
};

}  // namespace halvo
