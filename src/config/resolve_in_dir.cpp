/*
 * Joins a configured path text to a base folder unless the text is already rooted.
 */
#include "config/resolve_in_dir.h"

namespace halvo {

std::filesystem::path resolve_in_dir(std::string_view path_text, const std::filesystem::path& base) {
    if (!path_text.empty() && path_text.front() == '/') return std::filesystem::path(path_text);
    return base / std::filesystem::path(path_text);
}

}  // namespace halvo
