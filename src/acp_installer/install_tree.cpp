#include "acp_installer/install_tree.h"
#include "core/errno_error.h"
#include "core/write_all.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace halvo {

namespace {

Error link_error() { return Error("Symlink is not inherently safe"); }

// Opens (creating when missing) one folder below `parent`, refusing a link in its place.
Result<UniqueFd> open_child_folder(int parent, const std::string& name, bool create) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return UniqueFd(fd);
        if (errno == ELOOP) return link_error();
        if (errno == ENOTDIR) {
            struct stat st {};
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return link_error();
            return errno_error();
        }
        if (errno != ENOENT || !create) return errno_error();
        if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return errno_error();
    }
    return errno_error();
}

}  // namespace

bool is_plain_component(std::string_view text) {
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
           text.find('\0') == std::string_view::npos;
}

Result<std::vector<std::string>> relative_components(std::string_view name) {
    const Error invalid("Invalid file path");
    if (name.find('\0') != std::string_view::npos) return invalid;
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return invalid;
    if (name.size() >= 2 && name[1] == ':') return invalid;  // a drive letter
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "..") {
            if (out.empty()) return invalid;
            out.pop_back();
        } else if (!part.empty() && part != ".") {
            out.emplace_back(part);
        }
        start = end + 1;
    }
    return out;
}

Result<UniqueFd> open_folder_nofollow(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_error();
    return UniqueFd(fd);
}

Result<void> remove_tree_at(int parent_fd, std::string_view name) {
    const std::string entry(name);
    struct stat st {};
    if (::fstatat(parent_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return errno_error();
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent_fd, entry.c_str(), 0) != 0 && errno != ENOENT) return errno_error();
        return {};
    }
    int fd = ::openat(parent_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_error();
    // An owner without write or search permission could not empty the folder: allow it first.
    (void)::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return errno_error();
    }
    std::vector<std::string> children;
    while (dirent* child = ::readdir(dir)) {
        std::string_view child_name = child->d_name;
        if (child_name != "." && child_name != "..") children.emplace_back(child_name);
    }
    Result<void> outcome;
    for (const auto& child : children) {
        outcome = remove_tree_at(::dirfd(dir), child);
        if (!outcome.ok()) break;
    }
    ::closedir(dir);
    TRY(std::move(outcome));
    if (::unlinkat(parent_fd, entry.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno_error();
    return {};
}

Result<InstallTree> InstallTree::open(const std::filesystem::path& root, uint64_t max_bytes) {
    auto fd = TRY(open_folder_nofollow(root));
    return InstallTree(std::move(fd), max_bytes);
}

Result<UniqueFd> InstallTree::open_parent(const std::vector<std::string>& components) {
    int dup = ::fcntl(m_root.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return errno_error();
    UniqueFd current(dup);
    for (size_t i = 0; i + 1 < components.size(); ++i) current = TRY(open_child_folder(current.get(), components[i], true));
    return current;
}

Result<void> InstallTree::make_folder(const std::vector<std::string>& components) {
    if (components.empty()) return {};
    auto parent = TRY(open_parent(components));
    auto folder = TRY(open_child_folder(parent.get(), components.back(), true));
    if (::fchmod(folder.get(), 0755) != 0) return errno_error();
    return {};
}

Result<void> InstallTree::write_file(const std::vector<std::string>& components, mode_t requested_mode,
                                     const std::function<Result<void>(const Writer&)>& fill) {
    if (components.empty()) return Error("Invalid file path");
    auto parent = TRY(open_parent(components));
    const char* name = components.back().c_str();
    int raw = ::openat(parent.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) return errno == ELOOP ? link_error() : errno_error();
    UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno_error();
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    Writer writer = [&](std::string_view bytes) -> Result<void> {
        if (m_written + bytes.size() > m_max_bytes)
            return Error(fmt::format("archive unpacks to more than {} bytes", m_max_bytes));
        m_written += bytes.size();
        return write_all(fd.get(), bytes);
    };
    TRY(fill(writer));
    if (::fchmod(fd.get(), (requested_mode & 0111) ? 0755 : 0644) != 0) return errno_error();
    if (::close(fd.release()) != 0) return errno_error();
    return {};
}

Result<void> InstallTree::make_symlink(const std::vector<std::string>& components, std::string_view target) {
    if (components.empty()) return Error("Invalid file path");
    const Error invalid("Invalid symlink target path");
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return invalid;
    std::string from_root;
    for (size_t i = 0; i + 1 < components.size(); ++i) from_root += components[i] + "/";
    from_root += target;
    if (!relative_components(from_root).ok()) return invalid;
    auto parent = TRY(open_parent(components));
    const char* name = components.back().c_str();
    struct stat st {};
    if (::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return Error("a folder is in the way");
        if (::unlinkat(parent.get(), name, 0) != 0) return errno_error();
    }
    if (::symlinkat(std::string(target).c_str(), parent.get(), name) != 0) return errno_error();
    return {};
}

Result<void> InstallTree::make_hard_link(const std::vector<std::string>& components,
                                         const std::vector<std::string>& target) {
    if (components.empty() || target.empty()) return Error("Invalid file path");
    auto target_parent = TRY(open_parent(target));
    struct stat st {};
    if (::fstatat(target_parent.get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_error();
    if (!S_ISREG(st.st_mode)) return Error("hard link to something other than a file");
    auto parent = TRY(open_parent(components));
    const char* name = components.back().c_str();
    if (::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return Error("a folder is in the way");
        if (::unlinkat(parent.get(), name, 0) != 0) return errno_error();
    }
    if (::linkat(target_parent.get(), target.back().c_str(), parent.get(), name, 0) != 0) return errno_error();
    return {};
}

}  // namespace halvo
