/*
 * Passes events to the shell through the application's presence and, when a test switch is set,
 * echoes them to standard error first. The switch is read once, in the constructor.
 */
#include "lib/shell_emitter.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace halvo {

ShellEmitter::ShellEmitter(std::shared_ptr<AppPresence> presence) : m_presence(std::move(presence)) {
    const char* automation = std::getenv("HALVO_TEST_AUTOMATION");
    m_report = automation && std::string_view(automation) == "1";
}

Result<void> ShellEmitter::emit(std::string_view event, std::string_view payload_json) {
    if (m_report) {
        // Built whole and written in one call, so that lines from several threads do not mix.
        std::string line = "halvo: event " + std::string(event) + " " + std::string(payload_json) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    // Starts true so that, if the callback is not run, the emit counts as a success.
    bool has_shell = true;
    // The shell only queues the event for the main thread, so the application is held briefly.
    m_presence->with_app([&](DesktopApp& app) {
        Shell* shell = app.shell();
        has_shell = shell != nullptr;
        if (shell) shell->emit(std::string(event), std::string(payload_json));
    });
    if (!has_shell) return Error("no window to send the event to");
    return {};
}

}  // namespace halvo
