/*
 * Loads a YAML colour theme into a flat JSON object. load_theme_file reads the bytes; read_theme
 * then checks the encoding, parses, requires a single mapping and copies out sixteen colours and
 * the scheme name. It is strict about the document but not its entries: one that is missing or not
 * text is left out of the reply.
 */
#include "commands/theme_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "commands/command_table.h"
#include "core/read_file.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "yaml/yaml_reader.h"

namespace halvo {

namespace {

// The YAML layer reads an empty stream and one empty document ("---") alike, as null; the theme
// reader must tell them apart.
bool stream_has_document(std::string_view text) {
    // LoadAll gives one node per document: empty text yields an empty list, "---" a list with one
    // null node.
    try {
        return !YAML::LoadAll(std::string(text)).empty();
    } catch (const YAML::Exception&) {
        return true;  // the syntax error was already reported by the YAML layer
    }
}


// "ab12cd" becomes "#ab12cd", and empty text becomes "#". The digits are not checked. The
// emptiness test must come first, as front() on an empty string is undefined.
std::string colour(const std::string& text) { return !text.empty() && text.front() == '#' ? text : "#" + text; }

}  // namespace

Result<nlohmann::ordered_json> read_theme(std::string_view text) {
    // Lossy decoding alters invalid bytes, so any difference shows the input was not UTF-8.
    if (lossy_utf8(text) != text) return Error("stream did not contain valid UTF-8");
    auto parsed = yaml::parse(text);
    if (!parsed.ok()) {
        const std::string& message = parsed.error().message();
        // Matched by exact wording, so rewording the YAML layer's message would bypass this
        // translation.
        if (message == "more than one yaml document")
            return Error("deserializing from YAML containing more than one document is not supported");
        return parsed.error();
    }
    const yaml::Value& root = parsed.value();
    // The second parse runs only for a null root. Empty text stops here, while "---" goes on to
    // the mapping error.
    if (root.is_null() && !stream_has_document(text)) return Error("EOF while parsing a value");
    if (!root.is_mapping()) return Error("invalid theme YAML: expected mapping");

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Looks up base00 to base0F with upper-case digits: 10 gives base0A.
    for (int n = 0; n < 16; ++n) {
        std::string key = fmt::format("base{:02X}", n);
        const yaml::Value* value = root.find(key);
        if (value && value->is_string()) out[key] = colour(value->text);
    }
    const yaml::Value* scheme = root.find("scheme");
    if (scheme && scheme->is_string()) out["scheme"] = scheme->text;
    return out;
}

Result<nlohmann::ordered_json> load_theme_file(const std::filesystem::path& path) {
    std::string text = TRY(read_file_bytes(path));
    return read_theme(text);
}

void register_theme_commands(CommandTable& table) {
    table.add("load_theme_file", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto path = TRY(in.string("path"));
        return load_theme_file(path);
    });
}

}  // namespace halvo
