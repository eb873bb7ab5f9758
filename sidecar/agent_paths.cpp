#include "agent_paths.h"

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

Result<std::vector<PathReading>> AgentPaths::readings(std::string_view text) const {
    std::vector<std::string> forms;
    auto add = [&](std::string form) {
        if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    };
    add(std::string(text));
    add(std::string(trim_white_space(text)));
    for (size_t i = 0, written = forms.size(); i < written; ++i) {
        std::string current = forms[i];
        for (int round = 0; holds_escape(current); ++round) {
            std::string decoded = percent_decode(current);
            if (decoded == current) break;
            if (round == k_max_percent_decodes)
                return Error(fmt::format("still percent-encoded after k_max_percent_decodes ({}) decodings: {}",
                                         k_max_percent_decodes, text));
            current = decoded;
            add(std::move(decoded));
        }
    }
    // A shell reads "\." as "." and "a\/b" as "a/b".
    for (size_t i = 0, decoded = forms.size(); i < decoded; ++i)
        if (forms[i].find('\\') != std::string::npos) add(without(forms[i], '\\'));
    for (size_t i = 0, unescaped = forms.size(); i < unescaped; ++i)
        if (ascii_lower(std::string_view(forms[i]).substr(0, 5)) == "file:") add(file_uri_path(forms[i]));

    std::vector<PathReading> out;
    for (auto& form : forms) {
        if (form.find('\0') != std::string::npos) return Error(fmt::format("holds a NUL byte: {}", text));
        PathReading reading;
        if (form.starts_with('~')) {
            // "~user" is another user's home: outside whatever it resolves to.
            if (form.size() > 1 && form[1] != '/') return Error(fmt::format("names another user's home folder: {}", text));
            auto home = nonempty_environment_value("HOME");
            if (!home) return Error(fmt::format("names the home folder, which is not set: {}", text));
            reading.path = *home + "/" + form.substr(std::min<size_t>(form.size(), 1));
        } else if (form.starts_with('/')) {
            reading.path = form;
        } else {
            // A bare name and "x://y" alike: a tool given them opens them under its working folder.
            reading.path = m_root.native() + "/" + form;
            reading.relative = true;
        }
        reading.written = std::move(form);
        out.push_back(std::move(reading));
    }
    return out;
}

Result<std::vector<std::string>> AgentPaths::landings(std::string_view path) {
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

bool AgentPaths::within_root(std::string_view landing) const {
    const std::string& root = m_root.native();
    return root == "/" || landing == root || (landing.starts_with(root) && landing[root.size()] == '/');
}

Result<std::string> AgentPaths::walk(const std::vector<std::string_view>& parts) {
    // Views, not a path: a note's text read as one path may hold many thousand names, and
    // appending them to a path one at a time would copy it each time.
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
        if (m_lookups_left == 0)
            return Error(fmt::format("more than k_max_path_lookups ({}) file lookups in one decision", k_max_path_lookups));
        --m_lookups_left;
        const std::string next = joined(at);
        std::error_code ec;
        fs::file_status status = fs::symlink_status(next, ec);
        if (ec || !fs::exists(status)) {
            missing_depth = 1;
            continue;
        }
        if (fs::is_symlink(status)) {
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
