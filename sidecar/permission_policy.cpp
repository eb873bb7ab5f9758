#include "permission_policy.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/path_within.h"
#include "query_request.h"
#include "vault_tools.h"

namespace halvo::sidecar {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Deeper input is not looked through, and so not allowed.
constexpr int k_max_scan_depth = 32;

// Whether the path, read as the agent's tools would, lies inside `root` (a canonical folder).
bool path_text_inside(std::string_view text, const fs::path& root) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return false;
    fs::path path;
    if (text.front() == '~') {
        // "~user" is another user's home: outside whatever it resolves to.
        if (text.size() > 1 && text[1] != '/') return false;
        const char* home = std::getenv("HOME");
        if (!home || !*home) return false;
        path = fs::path(home) / std::string(text.substr(text.size() > 1 ? 2 : 1));
    } else {
        path = fs::path(text);
        if (!path.is_absolute()) path = root / path;
    }
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    return !ec && path_within(real, root);
}

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' || c == ',' ||
           c == ';' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '<' || c == '>' ||
           c == '|' || c == '=' || c == '&';
}

// Whether a word of free text names a place outside `root`. Words that do not look like paths
// name nothing; a shell variable could be anything, so it counts as outside.
bool word_names_outside(std::string_view word, const fs::path& root) {
    if (word.starts_with("file://")) word.remove_prefix(7);
    else if (word.starts_with("file:")) word.remove_prefix(5);
    else if (word.find("://") != std::string_view::npos) return false;  // a web address, not a file
    if (word.find('$') != std::string_view::npos) return true;
    bool looks_like_path = word.front() == '/' || word.front() == '~' || word == "." || word == ".." ||
                           word.find('/') != std::string_view::npos;
    return looks_like_path && !path_text_inside(word, root);
}

bool text_names_outside(std::string_view text, const fs::path& root) {
    // A whole value may be one path with spaces in it.
    if ((text.starts_with('/') || text.starts_with('~')) && text.find('\n') == std::string_view::npos &&
        path_text_inside(text, root))
        return false;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_separator(text[at])) ++at;
        size_t end = at;
        while (end < text.size() && !is_separator(text[end])) ++end;
        if (end > at && word_names_outside(text.substr(at, end - at), root)) return true;
        at = end;
    }
    return false;
}

bool json_names_outside(const json& value, const fs::path& root, int depth) {
    if (depth > k_max_scan_depth) return true;
    if (value.is_string()) return text_names_outside(value.get_ref<const std::string&>(), root);
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value)
            if (json_names_outside(item, root, depth + 1)) return true;
    }
    return false;
}

bool edit_stays_inside(const json& tool_call, const fs::path& notes_dir) {
    auto locations = tool_call.find("locations");
    if (locations == tool_call.end() || !locations->is_array() || locations->empty()) return false;
    for (const auto& location : *locations)
        if (!resolve_absolute_in_vault(notes_dir, text_member(location, "path")).ok()) return false;
    return true;
}

}  // namespace

bool read_stays_inside(const json& tool_call, const fs::path& notes_dir) {
    std::error_code ec;
    fs::path root = fs::canonical(notes_dir, ec);
    if (ec || notes_dir.empty()) return false;
    if (auto locations = tool_call.find("locations"); locations != tool_call.end()) {
        if (!locations->is_array()) return false;
        for (const auto& location : *locations) {
            if (!location.is_object()) return false;
            auto path = location.find("path");
            if (path == location.end() || !path->is_string()) return false;
            const std::string& text = path->get_ref<const std::string&>();
            if (!fs::path(text).is_absolute() || !path_text_inside(text, root)) return false;
        }
    }
    for (const char* key : {"title", "rawInput", "content"}) {
        auto found = tool_call.find(key);
        if (found != tool_call.end() && json_names_outside(*found, root, 0)) return false;
    }
    return true;
}

json permission_outcome(const json& params, bool cancelled, const fs::path& notes_dir) {
    if (cancelled) return {{"outcome", {{"outcome", "cancelled"}}}};
    auto tool_member = params.find("toolCall");
    json tool = tool_member != params.end() && tool_member->is_object() ? *tool_member : json::object();
    std::string kind = text_member(tool, "kind");
    bool allow = false;
    if (kind == "think") allow = true;
    else if (kind == "read" || kind == "search") allow = read_stays_inside(tool, notes_dir);
    else if (kind == "edit") allow = edit_stays_inside(tool, notes_dir);
    auto pick = [&](std::initializer_list<const char*> kinds) -> std::optional<std::string> {
        auto options = params.find("options");
        if (options == params.end() || !options->is_array()) return std::nullopt;
        for (const char* wanted : kinds)
            for (const auto& option : *options)
                if (text_member(option, "kind") == wanted) return text_member(option, "optionId");
        return std::nullopt;
    };
    auto option = allow ? pick({"allow_once"}) : pick({"reject_once", "reject_always"});
    if (!option && allow) option = pick({"reject_once", "reject_always"});
    if (!option) return {{"outcome", {{"outcome", "cancelled"}}}};
    return {{"outcome", {{"outcome", "selected"}, {"optionId", *option}}}};
}

}  // namespace halvo::sidecar
