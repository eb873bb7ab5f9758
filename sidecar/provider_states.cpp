/*
 * Judges from the settings, the environment and the file system, without contacting the provider,
 * whether a configuration is filled in and could run here. For HTTP kinds both answers are the
 * same; an "acp" agent also needs its command to be found. Other kinds report false for both.
 */
#include "provider_states.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/ascii.h"
#include "core/executable_file.h"
#include "provider_endpoints.h"

namespace halvo::sidecar {

namespace fs = std::filesystem;

namespace {

// Looked up as the agent's start would: a name with a '/' as given, else in the launch's PATH,
// else in ours.
bool command_found(const ProviderSettings& settings) {
    const std::string& command = settings.command;
    if (command.find('/') != std::string::npos) return is_executable_file(command);
    std::string path_list;
    // A PATH in the launch settings replaces ours even when it is empty; the search then finds
    // nothing.
    if (auto it = settings.env.find("PATH"); it != settings.env.end()) path_list = it->second;
    else if (const char* env = std::getenv("PATH")) path_list = env;
    size_t start = 0;
    // For "/a:/b" the passes take 0 to 2 and 3 to 5, then start is 6 and the loop ends. Empty
    // entries are skipped.
    while (start <= path_list.size()) {
        size_t end = path_list.find(':', start);
        if (end == std::string::npos) end = path_list.size();
        std::string_view dir(path_list.data() + start, end - start);
        if (!dir.empty() && is_executable_file(fs::path(dir) / command)) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

nlohmann::json provider_runtime_state(const ProviderSettings& settings) {
    bool configured = false;
    bool available = false;
    if (find_http_kind(settings.kind)) {
        configured = !is_ascii_blank(settings.api_key) || !is_ascii_blank(settings.base_url);
        available = configured;
    } else if (settings.kind == "acp") {
        configured = !is_ascii_blank(settings.command);
        available = configured && command_found(settings);
    }
    return {{"kind", settings.kind}, {"configured", configured}, {"available", available}};
}

}  // namespace halvo::sidecar
