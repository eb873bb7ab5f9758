#include "acp_installer/install_tree.h"
#include "core/errno_error.h"
#include "core/handles.h"
#include "core/write_all.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>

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

Result<UniqueFd> duplicate(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno_error();
    return UniqueFd(copy);
}

Result<std::string> read_link_at(int parent, const std::string& name) {
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlinkat(parent, name.c_str(), buffer, sizeof buffer);
    if (n < 0) return errno_error();
    if (size_t(n) == sizeof buffer) return Error("Invalid symlink target path");
    return std::string(buffer, size_t(n));
}

// As many links as the system follows in one path before it gives up.
constexpr int k_max_links_followed = 40;

enum class Reach { Inside, Outside, Loops };

// Where `path` below the root leads when the system follows every link on it, the last name
// included. A name that does not exist (or is no folder) is taken as a folder from there on: what
// is not unpacked yet, or what the agent makes later, must not turn a following ".." into a way
// out. Only reads: names are looked up without following, links are read, folders opened.
Result<Reach> follow_links(int root, const std::vector<std::string>& path) {
    std::deque<std::string> pending(path.begin(), path.end());
    // Invariant: folders[i] is the folder at depth i, for as long as every name so far exists;
    // folders.size() == depth + 1 exactly when the current place is a real folder.
    std::vector<UniqueFd> folders;
    folders.push_back(TRY(duplicate(root)));
    size_t depth = 0;
    int followed = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (depth == 0) return Reach::Outside;
            if (folders.size() == depth + 1) folders.pop_back();
            --depth;
            continue;
        }
        if (folders.size() == depth + 1) {
            const int here = folders.back().get();
            struct stat st {};
            if (::fstatat(here, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) return errno_error();
            } else if (S_ISLNK(st.st_mode)) {
                if (++followed > k_max_links_followed) return Reach::Loops;
                const std::string target = TRY(read_link_at(here, name));
                if (target.empty() || target.front() == '/') return Reach::Outside;
                std::vector<std::string> parts;
                for (size_t start = 0; start <= target.size();) {
                    size_t end = std::min(target.find('/', start), target.size());
                    parts.push_back(target.substr(start, end - start));
                    start = end + 1;
                }
                pending.insert(pending.begin(), parts.begin(), parts.end());
                continue;
            } else if (S_ISDIR(st.st_mode)) {
                folders.push_back(TRY(open_child_folder(here, name, false)));
            }
        }
        ++depth;
    }
    return Reach::Inside;
}

std::string joined(const std::vector<std::string>& components) {
    std::string out;
    for (const auto& component : components) out += (out.empty() ? "" : "/") + component;
    return out;
}

Error link_refused(const std::vector<std::string>& components, std::string_view target, Reach reach) {
    return Error("Invalid symlink target path")
        .context(fmt::format("symlink `{}` -> `{}` {}", joined(components), target,
                             reach == Reach::Loops ? "loops through other links" : "leads outside the install folder"));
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

namespace {

using FolderListing = std::unique_ptr<DIR, Freer<closedir>>;

// A folder being emptied: its open listing, its name in the folder above, and its entries.
struct EmptiedFolder {
    FolderListing listing;
    std::string name;
    std::vector<std::string> children;
    size_t next = 0;  // the first of `children` not yet removed
};

// Removes `name` inside `parent` when it is not a folder; a folder is opened and listed instead, so
// that its entries can go first. Nothing when the name does not exist.
Result<std::optional<EmptiedFolder>> remove_or_open(int parent_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<EmptiedFolder>();
        return errno_error();
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return errno_error();
        return std::optional<EmptiedFolder>();
    }
    int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_error();
    // An owner without write or search permission could not empty the folder: allow it first.
    (void)::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    FolderListing listing(::fdopendir(fd));
    if (!listing) {
        ::close(fd);
        return errno_error();
    }
    EmptiedFolder folder{std::move(listing), name, {}};
    while (dirent* child = ::readdir(folder.listing.get())) {
        std::string_view child_name = child->d_name;
        if (child_name != "." && child_name != "..") folder.children.emplace_back(child_name);
    }
    return std::optional<EmptiedFolder>(std::move(folder));
}

}  // namespace

Result<void> remove_tree_at(int parent_fd, std::string_view name) {
    // The folders being emptied are kept here, not in nested calls: an archive, or the program
    // unpacked from it, may nest folders as deep as it likes.
    std::vector<EmptiedFolder> open;
    if (auto folder = TRY(remove_or_open(parent_fd, std::string(name)))) open.push_back(std::move(*folder));
    while (!open.empty()) {
        EmptiedFolder& top = open.back();
        if (top.next < top.children.size()) {
            const std::string& child = top.children[top.next++];
            if (auto folder = TRY(remove_or_open(::dirfd(top.listing.get()), child))) open.push_back(std::move(*folder));
            continue;
        }
        const std::string emptied = std::move(top.name);
        open.pop_back();
        const int parent = open.empty() ? parent_fd : ::dirfd(open.back().listing.get());
        if (::unlinkat(parent, emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno_error();
    }
    return {};
}

Result<InstallTree> InstallTree::open(const std::filesystem::path& root, uint64_t max_bytes) {
    auto fd = TRY(open_folder_nofollow(root));
    return InstallTree(std::move(fd), max_bytes);
}

Result<UniqueFd> InstallTree::open_parent(const std::vector<std::string>& components) {
    UniqueFd current = TRY(duplicate(m_root.get()));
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
    // The text stays inside, but a link it passes through may lead elsewhere ("up" -> "../..").
    if (Reach reach = TRY(follow_links(m_root.get(), components)); reach != Reach::Inside) {
        (void)::unlinkat(parent.get(), name, 0);
        return link_refused(components, target, reach);
    }
    m_links.push_back(components);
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

Result<void> InstallTree::check_links() const {
    for (const auto& link : m_links) {
        Reach reach = TRY(follow_links(m_root.get(), link));
        if (reach == Reach::Inside) continue;
        UniqueFd folder = TRY(duplicate(m_root.get()));
        for (size_t i = 0; i + 1 < link.size(); ++i) folder = TRY(open_child_folder(folder.get(), link[i], false));
        return link_refused(link, TRY(read_link_at(folder.get(), link.back())), reach);
    }
    return {};
}

}  // namespace halvo
