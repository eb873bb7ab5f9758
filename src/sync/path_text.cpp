#include "sync/path_text.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include <unicode/utf8.h>

namespace halvo {

std::string path_text_lossy(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (is_valid_utf8(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size() + 8);
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes, static_cast<size_t>(start), static_cast<size_t>(i - start));
        }
    }
    return out;
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_replacement_character = "\xEF\xBF\xBD";

bool entry_exists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The names in `folder` whose text is `text`, in the walk's byte order.
std::vector<std::string> names_with_text(const fs::path& folder, const std::string& text) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::string name = entries->path().filename().native();
        if (path_text_lossy(name) == text) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Depth first over the components from `next` on, trying the matching names of each folder in
// byte order, so the first path found is the first in walk order.
std::optional<fs::path> first_match(const fs::path& folder, const std::vector<std::string>& components, size_t next) {
    if (next == components.size()) return entry_exists(folder) ? std::optional(folder) : std::nullopt;
    const std::string& component = components[next];
    if (component.find(k_replacement_character) == std::string::npos) return first_match(folder / component, components, next + 1);
    for (const auto& name : names_with_text(folder, component))
        if (auto found = first_match(folder / name, components, next + 1)) return found;
    return std::nullopt;
}

}  // namespace

fs::path path_of_stored_text(std::string_view text) {
    fs::path path{std::string(text)};
    if (entry_exists(path) || text.find(k_replacement_character) == std::string_view::npos) return path;
    std::vector<std::string> components;
    fs::path start;
    for (const auto& part : path) {
        if (start.empty() && part.has_root_directory()) {
            start = part;
        } else if (!part.empty()) {
            components.push_back(part.native());
        }
    }
    if (start.empty()) start = ".";
    auto found = first_match(start, components, 0);
    if (!found) return path;
    // A relative text keeps its form: drop the "./" the search started from.
    return path.is_absolute() ? *found : found->lexically_relative(".");
}

}  // namespace halvo
