/*
 * Switches launch at login on and off by writing or removing one desktop entry. That file is the
 * only record of the setting, so is_enabled asks the disk on each call. The constructor touches no
 * file, and the folder is made only by enable.
 */
#include "platform/autostart.h"

#include <cstdlib>
#include <system_error>

#include "core/write_atomic.h"

namespace halvo {

namespace {

// Desktop Entry "Exec" quoting: the path in double quotes with ", `, $ and \ escaped.
std::string quote_exec_argument(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// m_entry is built from m_dir, which is declared and so initialised before it; autostart_dir has
// been moved from by then.
Autostart::Autostart(std::filesystem::path autostart_dir, std::filesystem::path executable)
    : m_dir(std::move(autostart_dir)), m_entry(m_dir / "halvo.desktop"), m_executable(std::move(executable)) {}

std::filesystem::path Autostart::default_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An unset, empty or relative value is passed over in favour of HOME.
    if (config && config[0] == '/') return std::filesystem::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".config" / "autostart";
}

std::string Autostart::entry_text(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Halvo\n"
           "Exec=" + quote_exec_argument(executable.string()) + " " + k_autostart_argument + "\n"
           "Icon=halvo\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<void> Autostart::enable() const {
    std::error_code ec;
    std::filesystem::create_directories(m_dir, ec);
    if (ec) return Error(ec.message()).context("creating " + m_dir.string());
    // The whole entry is written anew, so enabling again replaces one that names an older program
    // path.
    return write_atomic(m_entry, entry_text(m_executable));
}

Result<void> Autostart::disable() const {
    std::error_code ec;
    std::filesystem::remove(m_entry, ec);
    if (ec) return Error(ec.message()).context("removing " + m_entry.string());
    return {};
}

bool Autostart::is_enabled() const {
    std::error_code ec;
    // Only the file's presence counts, not its content, and an error reads as not enabled.
    return std::filesystem::is_regular_file(m_entry, ec);
}

}  // namespace halvo
