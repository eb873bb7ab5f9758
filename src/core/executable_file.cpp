#include "core/executable_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace halvo {

bool is_executable_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace halvo
