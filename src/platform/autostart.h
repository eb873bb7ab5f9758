// Launch at login through the XDG autostart folder: a ".desktop" file whose command runs this
// program with "--halvo-autostart".
#pragma once

#include <filesystem>

#include "core/result.h"

namespace halvo {

inline constexpr const char* k_autostart_argument = "--halvo-autostart";

class Autostart {
public:
    // `autostart_dir`: usually $XDG_CONFIG_HOME/autostart; `executable`: the program to start.
    Autostart(std::filesystem::path autostart_dir, std::filesystem::path executable);

    // The folder the user's session reads: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
    static std::filesystem::path default_dir();

    // Writes "halvo.desktop" (atomically), creating the folder. Errors: the file-system error.
    Result<void> enable() const;
    // Removes the file; a missing file is no error.
    Result<void> disable() const;
    bool is_enabled() const;

    const std::filesystem::path& entry_path() const { return m_entry; }

    // The entry's text (exposed for tests).
    static std::string entry_text(const std::filesystem::path& executable);

private:
    std::filesystem::path m_dir;
    std::filesystem::path m_entry;
    std::filesystem::path m_executable;
};

}  // namespace halvo
