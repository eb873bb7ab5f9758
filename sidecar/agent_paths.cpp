#include "agent_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <system_error>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/environment.h"
#include "core/percent_decode.h"
#include "core/text_trim.h"

namespace halvo::sidecar {

namespace fs = std::filesystem;

namespace {

// Views into `text`, which must outlive them.
std::vector<std::string_view> components(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = std::min(text.find('/', at), text.size());
        if (end > at) parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// The path part of a "file:" URI: "file:///p", "file://host/p" and "file:/p" name "/p" (a host
// is not trusted to be this machine, nor to be another), "file:p" names "p".
std::string file_uri_path(std::string_view uri) {
    std::string_view rest = uri.substr(5);
    if (rest.starts_with("//")) {
        size_t slash = rest.find('/', 2);
        return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    }
    return std::string(rest);
}

// Written out plainly: "/a/b", or "/".
std::string joined(const std::vector<std::string_view>& parts) {
    size_t size = 0;
    for (auto part : parts) size += part.size() + 1;
    std::string text;
    text.reserve(size);
    for (auto part : parts) (text += '/') += part;
    return text.empty() ? std::string("/") : text;
}

bool holds_escape(std::string_view text) {
    for (size_t at = text.find('%'); at != std::string_view::npos && at + 2 < text.size(); at = text.find('%', at + 1))
        if (std::isxdigit(static_cast<unsigned char>(text[at + 1])) && std::isxdigit(static_cast<unsigned char>(text[at + 2])))
            return true;
    return false;
}

std::string without(std::string_view text, char dropped) {
    std::string out;
    for (char c : text)
        if (c != dropped) out += c;
    return out;
}

}  // namespace

Result<AgentPaths> AgentPaths::open(const fs::path& notes_dir) {
    std::error_code ec;
    fs::path root = notes_dir.empty() ? fs::path() : fs::canonical(notes_dir, ec);
    if (notes_dir.empty() || ec || !fs::is_directory(root, ec))
        return Error(fmt::format("notes folder not found: {}", notes_dir.string()));
    AgentPaths paths(std::move(root));
    for (auto part : components(paths.m_root.native())) paths.m_root_parts.emplace_back(part);
    return paths;
}

Result<void> AgentPaths::each_reading(std::string_view text, const ReadingVisitor& visit, Tilde tilde) {
    std::vector<std::string> seen;
    auto one = [&](std::string form) -> Result<void> {
        TRY(spend_bytes(form.size()));
        if (std::find(seen.begin(), seen.end(), form) != seen.end()) return {};
        if (form.find('\0') != std::string::npos) return Error(fmt::format("holds a NUL byte: {}", text));
        PathReading reading;
        if (form.starts_with('~') && tilde == Tilde::home) {
            // "~user" is another user's home: outside whatever it resolves to.
            if (form.size() > 1 && form[1] != '/') return Error(fmt::format("names another user's home folder: {}", text));
            auto home = nonempty_environment_value("HOME");
            if (!home) return Error(fmt::format("names the home folder, which is not set: {}", text));
            reading.path = *home + "/" + form.substr(1);
        } else if (form.starts_with('/')) {
            reading.path = form;
        } else {
            // A bare name and "x://y" alike: a tool given them opens them under its working folder.
            reading.path = m_root.native() + "/" + form;
            reading.relative = true;
        }
        reading.written = form;
        seen.push_back(std::move(form));
        return visit(reading);
    };
    // A form as written, as a "file:" URI's path, and both again as a shell reads "\." as ".".
    auto with_escapes_read = [&](const std::string& form) -> Result<void> {
        TRY(one(form));
        if (ascii_lower(std::string_view(form).substr(0, 5)) == "file:") TRY(one(file_uri_path(form)));
        if (form.find('\\') == std::string::npos) return {};
        std::string unescaped = without(form, '\\');
        if (ascii_lower(std::string_view(unescaped).substr(0, 5)) == "file:") TRY(one(file_uri_path(unescaped)));
        return one(std::move(unescaped));
    };
    const std::string_view trimmed = trim_white_space(text);
    const std::string_view seeds[] = {text, trimmed};
    for (size_t seed = 0; seed < (trimmed.size() == text.size() ? 1 : 2); ++seed) {
        std::string current(seeds[seed]);
        TRY(with_escapes_read(current));
        for (int round = 0; holds_escape(current); ++round) {
            std::string decoded = percent_decode(current);
            if (decoded == current) break;
            if (round == k_max_percent_decodes)
                return Error(fmt::format("still percent-encoded after k_max_percent_decodes ({}) decodings: {}",
                                         k_max_percent_decodes, text));
            current = std::move(decoded);
            TRY(with_escapes_read(current));
        }
    }
    return {};
}

Result<std::vector<std::string>> AgentPaths::landings(std::string_view path) {
    TRY(spend_bytes(path.size()));
    std::vector<std::string_view> parts = components(path);
    // Path libraries drop "x/.." before anything is looked up.
    std::vector<std::string_view> normal;
    for (auto part : parts) {
        if (part == "..") {
            if (!normal.empty()) normal.pop_back();
        } else if (part != ".") {
            normal.push_back(part);
        }
    }
    std::vector<std::string> out;
    out.push_back(TRY(walk(parts)));
    if (normal.size() == parts.size()) return out;  // neither "." nor "..": the same walk
    std::string lexical = TRY(walk(normal));
    if (lexical != out.front()) out.push_back(std::move(lexical));
    return out;
}

Result<bool> AgentPaths::exists(const std::string& path) {
    TRY(spend_lookup());
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

Result<bool> AgentPaths::is_folder(const std::string& path) {
    TRY(spend_lookup());
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> AgentPaths::spend_lookup() {
    if (m_lookups_left == 0)
        return Error(fmt::format("more than k_max_path_lookups ({}) file lookups in one decision", k_max_path_lookups));
    --m_lookups_left;
    return {};
}

Result<void> AgentPaths::spend_bytes(size_t bytes) {
    if (bytes > m_bytes_left)
        return Error(fmt::format("more than k_max_path_bytes ({}) bytes of paths in one decision", k_max_path_bytes));
    m_bytes_left -= bytes;
    return {};
}

bool AgentPaths::within_root(std::string_view landing) const {
    const std::string& root = m_root.native();
    return root == "/" || landing == root || (landing.starts_with(root) && landing[root.size()] == '/');
}

Result<std::string> AgentPaths::walk(const std::vector<std::string_view>& parts) {
    // Views, not a path: a text read as one path may hold thousands of names, and appending them
    // to a path one at a time would copy it each time.
    std::vector<std::string_view> at;
    std::deque<std::string> link_targets;  // owns what the views of followed links point into
    size_t from = 0;
    // The notes folder is canonical: its own components are plain folders, no lookup needed.
    if (parts.size() >= m_root_parts.size() && std::equal(m_root_parts.begin(), m_root_parts.end(), parts.begin())) {
        at.assign(m_root_parts.begin(), m_root_parts.end());
        from = m_root_parts.size();
    }
    // Invariant: the next component is at the back.
    std::vector<std::string_view> pending(parts.rbegin(), parts.rend() - std::ptrdiff_t(from));
    size_t missing_depth = 0;  // components below one that does not exist: read lexically
    int hops = 0;
    while (!pending.empty()) {
        std::string_view part = pending.back();
        pending.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            if (!at.empty()) at.pop_back();
            if (missing_depth > 0) --missing_depth;
            continue;
        }
        at.push_back(part);
        if (missing_depth > 0) {
            ++missing_depth;
            continue;
        }
        TRY(spend_lookup());
        const std::string next = joined(at);
        // The system's own lookup: a std::filesystem::path would split the text into names again.
        struct stat st{};
        if (::lstat(next.c_str(), &st) != 0) {
            missing_depth = 1;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            if (++hops > k_max_link_hops)
                return Error(fmt::format("more than k_max_link_hops ({}) links in {}", k_max_link_hops, next));
            fs::path target = fs::read_symlink(next, ec);
            if (ec) return Error(fmt::format("cannot read the link {}: {}", next, ec.message()));
            at.pop_back();
            if (target.is_absolute()) at.clear();
            const std::string& owned = link_targets.emplace_back(target.native());
            auto target_parts = components(owned);
            pending.insert(pending.end(), target_parts.rbegin(), target_parts.rend());
        }
    }
    return joined(at);
}

}  // namespace halvo::sidecar
