/*
 * Asks stat for the file type, so the file itself is never opened.
 */
#include "core/regular_file.h"

#include <sys/stat.h>

namespace halvo {

bool is_regular_file_at(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace halvo
