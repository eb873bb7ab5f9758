// Reading a whole file into memory.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace halvo {

// The file's bytes. Error: the system's text for the failed open or read ("No such file or
// directory"); callers add their own context.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace halvo
