#include "sync/markdown_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"
#include "sync/path_text.h"
#include "sync/vault_layout.h"

namespace halvo {

namespace fs = std::filesystem;

std::vector<fs::path> list_markdown_files(const fs::path& notes_dir) {
    std::vector<fs::path> files;
    collect_markdown_files(notes_dir, files);
    // fs::path compares element by element, each element by its bytes.
    std::sort(files.begin(), files.end());
    return files;
}

namespace {

Error reading_error(const fs::path& path, std::string cause) {
    return Error(std::move(cause)).context("reading " + path_text_lossy(path));
}

}  // namespace

Result<std::string> read_note_text(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return reading_error(path, std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return reading_error(path, std::strerror(errno));
    if (S_ISDIR(info.st_mode)) return reading_error(path, std::strerror(EISDIR));
    std::string text;
    text.resize(info.st_size > 0 ? size_t(info.st_size) : 0);
    size_t done = 0;
    for (;;) {
        // The file may grow between fstat and read: keep reading until the end.
        if (done == text.size()) text.resize(text.size() + 4096);
        ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return reading_error(path, std::strerror(errno));
        }
        if (n == 0) break;
        done += size_t(n);
    }
    text.resize(done);
    if (!is_valid_utf8(text)) return reading_error(path, "stream did not contain valid UTF-8");
    return text;
}

Result<void> require_notes_folder(const fs::path& notes_dir) {
    std::error_code error;
    if (!fs::is_directory(notes_dir, error)) return Error("notes folder not found: " + path_text_lossy(notes_dir));
    return {};
}

}  // namespace halvo
