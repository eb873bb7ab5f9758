// Turning a configured path text into a file-system path.
#pragma once

#include <filesystem>
#include <string_view>

namespace halvo {

// A non-empty text whose first character is "/" is the path itself; any other text, the empty one
// included, is appended to `base` as it is, without normalisation ("./notes" gives
// base/"./notes"; "" gives base followed by a separator). Touches no file and never fails.
std::filesystem::path resolve_in_dir(std::string_view path_text, const std::filesystem::path& base);

}  // namespace halvo
