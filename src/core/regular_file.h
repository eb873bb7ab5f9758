// Whether a path names a regular file, links followed: one rule for the note checks and the
// program lookups.
#pragma once

#include <filesystem>

namespace halvo {

// True when `path`, with links followed, is a regular file. A folder, a dangling link, a missing
// or empty path and any other failure of the look-up give false; the file need not be readable.
bool is_regular_file_at(const std::filesystem::path& path);

}  // namespace halvo
