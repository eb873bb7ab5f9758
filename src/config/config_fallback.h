// The start-up rule for a configuration file that cannot be loaded, shared by the application
// and the headless command-line tool.
#pragma once

#include <filesystem>

#include "config/halvo_config.h"

namespace halvo {

// load_config(path), or default_config() when loading fails. A file that exists but cannot be
// read or parsed is not left to be overwritten by the next save: its bytes are first copied to
// ".halvo.json.corrupt-{YYYYMMDDTHHMMSSZ}" beside it (mode 0600; an existing copy of that name is
// never replaced), and one WARN line "app.config_load_failed" goes to the diagnostic log with
// the path, the error and where the copy went (or why it could not be made).
// Any thread; takes no lock.
HalvoConfig load_config_or_default(const std::filesystem::path& path);

// The copy's path for a given stamp (exposed for tests).
std::filesystem::path corrupt_config_copy_path(const std::filesystem::path& path, std::string_view stamp);

}  // namespace halvo
