#include "sync/markdown_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"
#include "sync/path_text.h"
#include "sync/vault_walk.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// Every file named like a note, regular or not: synchronisation reports the others as errors.
class ListedFiles final : public VaultWalkVisitor {
public:
    void note_file(const fs::path& path, bool) override { files.push_back(path); }
    std::vector<fs::path> files;
};

}  // namespace

std::vector<fs::path> list_markdown_files(const fs::path& notes_dir) {
    ListedFiles listed;
    (void)walk_vault(notes_dir, listed);
    // The walk's order already is fs::path order (element by element, each by its bytes).
    return std::move(listed.files);
}

namespace {

Error reading_error(const fs::path& path, std::string cause) {
    return Error(std::move(cause)).context("reading " + path_text_lossy(path));
}

}  // namespace

Result<std::string> read_note_text(const fs::path& path) {
    // O_NONBLOCK: opening a FIFO named like a note must not wait for a writer (with the database
    // lock held); the type check below then refuses it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return reading_error(path, std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return reading_error(path, std::strerror(errno));
    if (S_ISDIR(info.st_mode)) return reading_error(path, std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode)) return Error(path_text_lossy(path) + k_not_a_regular_file_text);
    if (uint64_t(info.st_size) > k_max_note_bytes) return Error(path_text_lossy(path) + k_note_too_large_text);
    std::string text;
    text.resize(size_t(info.st_size));
    size_t done = 0;
    for (;;) {
        // The file may grow between fstat and read: keep reading until the end, within the cap.
        if (done > k_max_note_bytes) return Error(path_text_lossy(path) + k_note_too_large_text);
        if (done == text.size()) text.resize(std::min<size_t>(text.size() + 4096, k_max_note_bytes + 1));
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
