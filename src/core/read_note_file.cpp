#include "core/read_note_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include "core/unique_fd.h"
#include "core/utf8.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

Error reading_error(const fs::path& path, std::string cause) {
    return Error(std::move(cause)).context("reading " + path_text(path));
}

// What read_note_bytes refuses for the kind of file it is, as opposed to a failed system call.
enum class Refusal { NotRegular, TooLarge };

Error refusal_error(const fs::path& path, Refusal refusal) {
    return Error(path_text(path) + (refusal == Refusal::NotRegular ? k_not_a_regular_file_text : k_note_too_large_text));
}

Result<std::variant<std::string, Refusal>> read_guarded(const fs::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check below then refuses it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return reading_error(path, std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return reading_error(path, std::strerror(errno));
    if (S_ISDIR(info.st_mode)) return reading_error(path, std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode)) return Refusal::NotRegular;
    if (uint64_t(info.st_size) > k_max_note_bytes) return Refusal::TooLarge;
    std::string bytes;
    bytes.resize(size_t(info.st_size));
    size_t done = 0;
    for (;;) {
        // The file may grow between fstat and read: keep reading until the end, within the cap.
        if (done > k_max_note_bytes) return Refusal::TooLarge;
        if (done == bytes.size()) bytes.resize(std::min<size_t>(bytes.size() + 4096, k_max_note_bytes + 1));
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return reading_error(path, std::strerror(errno));
        }
        if (n == 0) break;
        done += size_t(n);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

Result<std::string> read_note_bytes(const fs::path& path) {
    auto read = TRY(read_guarded(path));
    if (auto* refusal = std::get_if<Refusal>(&read)) return refusal_error(path, *refusal);
    return std::get<std::string>(std::move(read));
}

Result<std::optional<std::string>> read_note_bytes_or_skip(const fs::path& path) {
    auto read = TRY(read_guarded(path));
    if (std::holds_alternative<Refusal>(read)) return std::optional<std::string>();
    return std::optional<std::string>(std::get<std::string>(std::move(read)));
}

Result<std::string> read_note_text(const fs::path& path) {
    std::string bytes = TRY(read_note_bytes(path));
    if (!is_valid_utf8(bytes)) return reading_error(path, "stream did not contain valid UTF-8");
    return bytes;
}

}  // namespace halvo
