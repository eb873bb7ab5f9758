/*
 * Keeps one token in a file and checks presented tokens against it. Loading tries to read first
 * and creates the file only if it does not exist; a process that loses the race to create it goes
 * round again and reads the winner's token. The comparison works on the two texts alone and
 * touches no file.
 */
#include "capture_bridge/capture_token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/read_file.h"
#include "core/unique_fd.h"

namespace halvo {

namespace {

// Upper-case digits are refused as well, since tokens are later compared byte for byte.
bool is_token(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Reads errno, so call it straight after the failing system call, before another call can change
// it.
Error file_error(const std::filesystem::path& path) {
    return Error(fmt::format("capture token {}: {}", path.string(), std::strerror(errno)));
}

}  // namespace

Result<std::string> load_or_create_capture_token(const std::filesystem::path& data_dir) {
    const auto path = data_dir / "capture-token";
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            UniqueFd owned(fd);
            // Larger than a token, so that 65 digits are read as 65 and fail the length check
            // instead of being cut to a valid 64.
            char buffer[128];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) return file_error(path);
            std::string_view text(buffer, size_t(n));
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
            if (!is_token(text)) return Error(fmt::format("capture token {} is malformed", path.string()));
            return std::string(text);
        }
        // Only a missing file leads to creation. Any other failure, such as a symbolic link
        // refused by O_NOFOLLOW, is reported and the file left alone.
        if (errno != ENOENT) return file_error(path);

        unsigned char random[32];
        if (RAND_bytes(random, sizeof random) != 1) return Error("capture token: no random bytes");
        std::string token;
        // The leading zero matters: byte 10 becomes "0a", so 32 bytes give exactly the 64 digits
        // is_token asks for.
        for (unsigned char b : random) token += fmt::format("{:02x}", b);
        std::error_code ec;
        std::filesystem::create_directories(data_dir, ec);
        // Exclusive creation: two processes starting together agree on the one that won.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return file_error(path);
        }
        UniqueFd owned(fd);
        if (::write(fd, token.data(), token.size()) != ssize_t(token.size()) || ::fsync(fd) != 0) return file_error(path);
        return token;
    }
    return Error(fmt::format("capture token {} is malformed", path.string()));
}

bool capture_token_matches(std::string_view expected, std::string_view given) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree
    // first. An empty expected token matches nothing, not even an empty given one.
    if (expected.empty() || expected.size() != given.size()) return false;
    return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace halvo
