#include "sync/markdown_files.h"

#include <dirent.h>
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

namespace {

struct FolderIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderIdentity&) const = default;
};

bool is_skipped_folder(std::string_view name) {
    return std::find(LAYOUT_SKIP_FOLDERS.begin(), LAYOUT_SKIP_FOLDERS.end(), name) != LAYOUT_SKIP_FOLDERS.end();
}

// The extension is the text after the last full stop, unless that full stop starts the name.
bool is_markdown_name(std::string_view name) { return name.size() > 3 && name.ends_with(".md"); }

struct Entry {
    std::string name;
    unsigned char type;
};

// The folder's entries sorted by name bytes; false when it cannot be listed.
bool list_entries(const fs::path& folder, std::vector<Entry>& entries) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({std::string(name), entry->d_type});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return true;
}

// The type the directory entry names, following links; DT_UNKNOWN when it cannot be read.
unsigned char followed_type(const fs::path& path, unsigned char type) {
    if (type != DT_LNK && type != DT_UNKNOWN) return type;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return DT_UNKNOWN;
    return S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
}

// `inside` holds the folders the walk is in; a link back to one of them is not entered again.
// The entry types of the listing spare a stat of every file; only links are looked through.
void walk_markdown_files(const fs::path& folder, std::vector<FolderIdentity>& inside, std::vector<fs::path>& files) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return;
    const FolderIdentity identity{info.st_dev, info.st_ino};
    if (std::find(inside.begin(), inside.end(), identity) != inside.end()) return;
    std::vector<Entry> entries;
    if (!list_entries(folder, entries)) return;

    inside.push_back(identity);
    for (const auto& entry : entries) {
        fs::path path = folder / entry.name;
        const unsigned char type = followed_type(path, entry.type);
        if (type == DT_DIR) {
            if (!is_skipped_folder(entry.name)) walk_markdown_files(path, inside, files);
        } else if (is_markdown_name(entry.name)) {
            files.push_back(std::move(path));
        }
    }
    inside.pop_back();
}

}  // namespace

std::vector<fs::path> list_markdown_files(const fs::path& notes_dir) {
    std::vector<fs::path> files;
    std::vector<FolderIdentity> inside;
    walk_markdown_files(notes_dir, inside, files);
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
