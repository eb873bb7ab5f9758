/*
 * Calls write(2) until the buffer is empty, dropping the bytes each call accepted, so a short
 * write resumes where it stopped.
 */
#include "core/write_all.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace halvo {

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace halvo
