#include "permission_policy.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "agent_paths.h"
#include "query_request.h"
#include "vault_tools.h"

namespace halvo::sidecar {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A tool call is a few levels deep; deeper input is not looked through, and so not allowed.
constexpr int k_max_scan_depth = 32;

// Texts and words read as paths in one decision: a tool call names a few paths among a few
// sentences, while each word costs file lookups and the agent waits for the answer.
constexpr size_t k_max_scanned_words = 4096;

// The members of an edit that carry note text (the diff's and the common edit tools' inputs):
// a note may speak of "/etc" or "$HOME" without the edit going there, so their words are not
// read as paths; the text as a whole still is.
constexpr std::string_view k_note_text_keys[] = {"oldText", "newText",  "old_string", "new_string", "old_str",
                                                 "new_str", "old_text", "new_text",   "content"};

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' || c == ',' ||
           c == ';' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '<' || c == '>' ||
           c == '|' || c == '=' || c == '&';
}

bool is_note_text_key(std::string_view key) {
    for (auto note_key : k_note_text_keys)
        if (key == note_key) return true;
    return false;
}

std::string first_name(std::string_view relative) {
    while (relative.starts_with('/')) relative.remove_prefix(1);
    return std::string(relative.substr(0, relative.find('/')));
}

// One decision's look through a tool call.
class ToolCallCheck {
public:
    ToolCallCheck(AgentPaths paths, fs::path notes_dir, bool edit)
        : m_paths(std::move(paths)), m_notes_dir(std::move(notes_dir)), m_edit(edit) {}

    // Every text in `value`, keys included, lands inside the notes folder.
    Result<void> scan(const json& value, int depth) {
        if (depth > k_max_scan_depth)
            return Error(fmt::format("the tool call nests deeper than k_max_scan_depth ({}) levels", k_max_scan_depth));
        if (value.is_string()) return text(value.get_ref<const std::string&>(), true);
        if (value.is_array())
            for (const auto& item : value) TRY(scan(item, depth + 1));
        if (value.is_object())
            for (const auto& [key, item] : value.items()) {
                TRY(text(key, true));
                if (m_edit && item.is_string() && is_note_text_key(key))
                    TRY(text(item.get_ref<const std::string&>(), false));
                else
                    TRY(scan(item, depth + 1));
            }
        return {};
    }

    // The edit's places are named, and each may be written.
    Result<void> edit_places(const json& tool_call) {
        auto locations = tool_call.find("locations");
        if (locations == tool_call.end() || !locations->is_array() || locations->empty())
            return Error("an edit must name its locations");
        for (const auto& location : *locations) TRY(named_place(location));
        if (auto content = tool_call.find("content"); content != tool_call.end() && content->is_array())
            for (const auto& item : *content)
                if (item.is_object() && text_member(item, "type") == "diff") TRY(named_place(item));
        if (auto input = tool_call.find("rawInput"); input != tool_call.end()) TRY(input_places(*input, 0));
        return {};
    }

private:
    Result<void> text(std::string_view whole, bool word_by_word) {
        TRY(lands_inside(whole));
        if (!word_by_word) return {};
        size_t at = 0;
        while (at < whole.size()) {
            while (at < whole.size() && is_separator(whole[at])) ++at;
            size_t end = at;
            while (end < whole.size() && !is_separator(whole[end])) ++end;
            std::string_view word = whole.substr(at, end - at);
            at = end;
            if (word.find('$') != std::string_view::npos)
                return Error(fmt::format("names a place through a shell variable: {}", word));
            if (!word.empty() && word.size() != whole.size()) TRY(lands_inside(word));
        }
        return {};
    }

    Result<void> lands_inside(std::string_view text) {
        if (m_words_left == 0)
            return Error(fmt::format("the tool call holds more than k_max_scanned_words ({}) words to check",
                                     k_max_scanned_words));
        --m_words_left;
        // An edit carries its note text twice (the diff and the tool's input), a text its words again.
        if (m_inside.contains(std::string(text))) return {};
        for (const auto& reading : TRY(m_paths.readings(text)))
            for (const auto& landing : TRY(m_paths.landings(reading.path)))
                if (!m_paths.within_root(landing))
                    return Error(fmt::format("names a place outside the notes folder: {}", text));
        m_inside.emplace(text);
        return {};
    }

    // A location or a diff: its absolute `path` may be written.
    Result<void> named_place(const json& place) {
        auto path = place.is_object() ? place.find("path") : place.end();
        if (!place.is_object() || path == place.end() || !path->is_string())
            return Error(fmt::format("an edit place without a path: {}", place.dump()));
        const std::string& text = path->get_ref<const std::string&>();
        TRY(resolve_agent_write_target(m_notes_dir, text));
        for (const auto& reading : TRY(m_paths.readings(text))) TRY(writable(reading.path));
        return {};
    }

    // Every value of the input that is a path as a whole may be written.
    Result<void> input_places(const json& value, int depth) {
        if (depth > k_max_scan_depth)
            return Error(fmt::format("the tool call nests deeper than k_max_scan_depth ({}) levels", k_max_scan_depth));
        if (value.is_array() || value.is_object())
            for (const auto& item : value) TRY(input_places(item, depth + 1));
        if (!value.is_string()) return {};
        for (const auto& reading : TRY(m_paths.readings(value.get_ref<const std::string&>()))) {
            std::string first = first_name(reading.written);
            std::error_code ec;
            if (reading.relative && (first.empty() || !fs::exists(fs::symlink_status(m_paths.root() / first, ec))))
                continue;  // words, not a place in the notes folder
            TRY(writable(reading.path));
        }
        return {};
    }

    // The write rule for the path and for every place it lands, ".." read before and after links.
    Result<void> writable(const std::string& path) {
        TRY(resolve_agent_write_target(m_notes_dir, path));
        for (const auto& landing : TRY(m_paths.landings(path))) TRY(resolve_agent_write_target(m_notes_dir, landing));
        return {};
    }

    AgentPaths m_paths;
    fs::path m_notes_dir;
    bool m_edit;
    size_t m_words_left = k_max_scanned_words;
    std::unordered_set<std::string> m_inside;  // texts found to land inside
};

// A read's or search's locations are absolute paths (where they land is checked with every text).
Result<void> read_locations(const json& tool_call) {
    auto locations = tool_call.find("locations");
    if (locations == tool_call.end()) return {};
    if (!locations->is_array()) return Error("locations is not a list");
    for (const auto& location : *locations) {
        std::string path = location.is_object() ? text_member(location, "path") : std::string();
        if (!fs::path(path).is_absolute()) return Error(fmt::format("a location that is not an absolute path: {}", location.dump()));
    }
    return {};
}

}  // namespace

Result<void> permission_check(const json& tool_call, const fs::path& notes_dir) {
    if (!tool_call.is_object()) return Error("the tool call is not an object");
    std::string kind = text_member(tool_call, "kind");
    if (kind == "think") return {};
    if (kind != "read" && kind != "search" && kind != "edit")
        return Error(fmt::format("a tool call of kind \"{}\" is not allowed", kind));
    ToolCallCheck check(TRY(AgentPaths::open(notes_dir)), notes_dir, kind == "edit");
    if (kind == "edit") TRY(check.edit_places(tool_call));
    else TRY(read_locations(tool_call));
    return check.scan(tool_call, 0);
}

json permission_outcome(const json& params, bool cancelled, const fs::path& notes_dir) {
    if (cancelled) return {{"outcome", {{"outcome", "cancelled"}}}};
    auto tool_member = params.find("toolCall");
    json tool = tool_member != params.end() && tool_member->is_object() ? *tool_member : json::object();
    bool allow = permission_check(tool, notes_dir).ok();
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
