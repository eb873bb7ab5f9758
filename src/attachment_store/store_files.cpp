/*
 * Reads the store's files through descriptors, so the file whose type and size are checked is the
 * very file that is read, even if its name is replaced meanwhile. Both readers open with the same
 * flags and pass the descriptor to read_open_file. open_store_folder supplies the folder
 * descriptor that the by-name read and removal work against.
 */
#include "attachment_store/store_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/errno_error.h"

namespace halvo {

namespace {

Result<std::string> read_open_file(UniqueFd fd, size_t limit) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return errno_error();
    if (!S_ISREG(info.st_mode)) return Error("not a regular file");
    if (static_cast<uint64_t>(info.st_size) > limit) return Error(fmt::format("larger than {} bytes", limit));
    // Opened non-blocking so a FIFO could not hang the open; a regular file reads the same.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // Read straight into the string, one byte beyond the size seen, so the end shows without a
    // further call; the file may grow or shrink while it is read.
    std::string bytes(static_cast<size_t>(info.st_size) + 1, '\0');
    size_t used = 0;
    while (true) {
        // The buffer stops growing at limit + 1 bytes, and filling that last byte proves the file
        // too long. With a limit of 100 and a size seen of 10 it goes 11, 22, 44, 88, 101.
        if (used == bytes.size()) {
            if (bytes.size() > limit) return Error(fmt::format("larger than {} bytes", limit));
            bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
        ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_error();
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    if (used > limit) return Error(fmt::format("larger than {} bytes", limit));
    bytes.resize(used);
    return bytes;
}

// O_NOCTTY keeps a terminal device from becoming the controlling terminal in the moment before the
// type check refuses it.
constexpr int k_read_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

}  // namespace

Result<UniqueFd> open_store_folder(const std::filesystem::path& vault) {
    // The vault path may itself run through links; the refusal starts with the components below
    // it.
    UniqueFd folder(::open(vault.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return errno_error();
    for (const char* name : {"_halvo", "attachments"}) {
        UniqueFd next(::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return errno_error();
        folder = std::move(next);
    }
    return folder;
}

Result<std::string> read_file_in_folder(int folder, const std::string& name, size_t limit) {
    UniqueFd fd(::openat(folder, name.c_str(), k_read_flags));
    if (!fd) return errno_error();
    return read_open_file(std::move(fd), limit);
}

Result<std::string> read_file_no_follow(const std::filesystem::path& path, size_t limit) {
    UniqueFd fd(::open(path.c_str(), k_read_flags));
    if (!fd) return errno_error();
    return read_open_file(std::move(fd), limit);
}

// With flags 0 a directory of that name is left in place.
void remove_file_in_folder(int folder, const std::string& name) { ::unlinkat(folder, name.c_str(), 0); }

}  // namespace halvo
