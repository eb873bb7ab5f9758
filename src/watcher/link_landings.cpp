#include "watcher/link_landings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <system_error>

namespace halvo {

namespace fs = std::filesystem;

namespace {

// As the system's own limit on links followed in one lookup.
constexpr int k_max_links = 40;

bool read_link(const fs::path& path, std::string& text) {
    char buffer[4096];
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (length < 0 || size_t(length) == sizeof buffer) return false;
    text.assign(buffer, size_t(length));
    return true;
}

// Puts the parts of `target` before those still to look up; an absolute one starts at `/`.
void push_target(const std::string& target, fs::path& folder, std::deque<std::string>& rest) {
    const fs::path path(target);
    if (path.is_absolute()) folder = "/";
    std::deque<std::string> parts;
    for (const auto& part : path.relative_path()) parts.push_back(part.string());
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

}  // namespace

std::vector<LinkLanding> link_landings(const fs::path& link) {
    std::vector<LinkLanding> landings;
    std::string target;
    if (!read_link(link, target)) return landings;
    std::error_code error;
    fs::path folder = fs::canonical(link.parent_path(), error);
    if (error) return landings;
    std::deque<std::string> rest;
    push_target(target, folder, rest);
    int links = 1;
    while (!rest.empty()) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            folder = folder.parent_path();  // `folder` has no link in it: its parent is the real one
            continue;
        }
        landings.push_back({folder, name});
        const fs::path next = folder / name;
        struct stat info {};
        if (::lstat(next.c_str(), &info) != 0) break;
        if (S_ISDIR(info.st_mode)) {
            folder = next;
        } else if (S_ISLNK(info.st_mode)) {
            if (++links > k_max_links || !read_link(next, target)) break;
            push_target(target, folder, rest);
        } else {
            break;
        }
    }
    return landings;
}

}  // namespace halvo
