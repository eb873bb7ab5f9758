/*
 * Reads a file in chunks of up to 64 KiB until read returns 0, so it needs no size beforehand and
 * sets no cap on the result.
 */
#include "core/read_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/unique_fd.h"

namespace halvo {

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error(std::strerror(errno));
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            return Error(std::strerror(errno));
        }
        if (n == 0) return out;
        out.append(buffer, size_t(n));
    }
}

}  // namespace halvo
