/*
 * Asks for a regular file first, because X_OK on a folder means searchable.
 */
#include "core/executable_file.h"

#include <unistd.h>

#include "core/regular_file.h"

namespace halvo {

bool is_executable_file(const std::filesystem::path& path) {
    return is_regular_file_at(path) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace halvo
