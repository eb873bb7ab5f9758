#include "lib/shell_emitter.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace halvo {

ShellEmitter::ShellEmitter(DesktopApp& app) : m_app(app) {
    const char* automation = std::getenv("HALVO_TEST_AUTOMATION");
    m_report = automation && std::string_view(automation) == "1";
}

Result<void> ShellEmitter::emit(std::string_view event, std::string_view payload_json) {
    if (m_report) {
        std::string line = "halvo: event " + std::string(event) + " " + std::string(payload_json) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    Shell* shell = m_app.shell();
    if (!shell) return Error("no window to send the event to");
    shell->emit(std::string(event), std::string(payload_json));
    return {};
}

}  // namespace halvo
