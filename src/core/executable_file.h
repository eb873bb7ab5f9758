// Whether a path names a program this process may start: the lookups beside our own executable
// and along PATH all ask it the same way.
#pragma once

#include <filesystem>

namespace halvo {

// True when `path`, with links followed, is a regular file this process may execute. A folder
// (even a searchable one), a dangling link, a missing or empty path and a file without execute
// permission give false.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace halvo
