// Vault paths as text. File names on Linux are bytes; the UI, the configuration and error texts
// need UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/utf8.h"  // is_valid_utf8

namespace halvo {

// The path's bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace halvo
