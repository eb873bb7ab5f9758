/*
 * Turns a named command from a page into a window operation and settles its reply with one resolve
 * or reject. The work goes through open_settings and close_settings, which run it on the main
 * thread and hand back its result.
 */
#include "lib/shell_commands.h"

#include "core/json_reader.h"
#include "lib/desktop_app.h"
#include "lib/windows.h"

namespace halvo {

namespace {

std::string invalid_args(const std::string& key, const std::string& command, const std::string& why) {
    return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

void answer(const InvokeReply& reply, const Result<void>& result) {
    // These commands yield no value, so success is answered with the JSON text "null".
    if (result.ok()) reply.resolve("null");
    else reply.reject(result.error().message());
}

}  // namespace

InvokeHandler shell_command_handler(DesktopApp& app) {
    // Captures the presence instead of `app`, so the handler holds no reference that could dangle
    // once the application has gone.
    return [presence = app.presence()](InvokeRequest request, InvokeReply reply) {
        if (request.command == "open_settings") {
            auto args = parse_json_text(request.payload_json);
            std::optional<std::string> tab;
            // A payload that does not parse or is not an object counts as having no tab, as does a
            // missing or null one. Only a tab of another type is rejected: {"tab":5} fails, {}
            // does not.
            if (args.ok() && args->is_object()) {
                if (const JsonNode* value = args->find("tab"); value && !value->is_null()) {
                    if (!value->is_string()) {
                        return reply.reject(invalid_args("tab", request.command,
                                                         "invalid type: " + value->describe() + ", expected a string"));
                    }
                    tab = value->text;
                }
            }
            return answer(reply, open_settings(presence, tab));
        }
        if (request.command == "close_settings") return answer(reply, close_settings(presence));
        reply.reject(command_not_found_text(request.command));
    };
}

}  // namespace halvo
