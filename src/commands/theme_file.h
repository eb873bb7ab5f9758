// Colour themes read from YAML files in the sixteen-colour scheme layout: an optional `scheme`
// name and the colours `base00` to `base0F`. Only reads; applying the colours is the page's job.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halvo {

// The theme in `text`: members in ascending key order (base00 ... base0F, scheme), each present
// only when the file gives it as a string; colours get "#" in front unless they begin with one.
// Other keys and values that are not strings (numbers, booleans, null, collections) are skipped.
// Errors: "stream did not contain valid UTF-8"; "EOF while parsing a value" (no document);
// "deserializing from YAML containing more than one document is not supported"; the YAML
// reader's message with its position; "invalid theme YAML: expected mapping".
Result<nlohmann::ordered_json> read_theme(std::string_view text);

// read_theme of the file at `path` (used as given: absolute, or relative to the working folder).
// A file that cannot be opened or read fails with the system's text ("No such file or directory").
Result<nlohmann::ordered_json> load_theme_file(const std::filesystem::path& path);

class CommandTable;
// load_theme_file.
void register_theme_commands(CommandTable& table);

}  // namespace halvo
