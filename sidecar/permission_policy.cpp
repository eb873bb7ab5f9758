#include "permission_policy.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "agent_paths.h"
#include "patch_paths.h"
#include "core/bounded_json.h"
#include "core/text_trim.h"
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

// The longest text, other than an edit's note text, that is looked through: the kernel opens no
// path longer than PATH_MAX (4096 bytes) and a call's other texts (a title, a pattern, a command)
// are a line or two; twice that leaves room for escapes. Every reading of a text copies it, so a
// longer one is refused before any is made.
constexpr size_t k_max_place_text_bytes = 8192;

// Values read from the call's JSON texts in one decision, all texts together. Each of their
// strings is a word to check, and no more than k_max_scanned_words are; the rest (numbers, lists)
// cost no word but are built all the same, so a margin of sixteen times that bounds them.
constexpr size_t k_max_json_text_values = 16 * k_max_scanned_words;

// Folders a call names as where its relative paths start, besides the notes folder: a tool works
// in one folder and a call names a few, while each one more multiplies the walks of every
// relative text.
constexpr size_t k_max_base_folders = 16;

// The members of an edit that carry note text (the diff's and the common edit tools' inputs), as
// spelled_as() writes their names: what the edit writes, not where, so they are not read as places
// at all, whatever their size; a note may well start with "/r/...", "~5" or "...".
constexpr std::string_view k_note_text_keys[] = {"oldtext", "newtext", "oldstring", "newstring", "oldstr",
                                                 "newstr",  "content", "text"};

// The members of an edit that carry a patch or a diff, as spelled_as() writes their names: only
// the files it names are places (each_patch_path), the rest is note text, and a text that is not
// wholly a patch is refused.
constexpr std::string_view k_patch_keys[] = {"patch", "diff", "unifieddiff"};

// Programs that take a patch as an argument after their name, in a command list. A shell is not one:
// it would run a patch's lines as commands.
constexpr std::string_view k_patch_programs[] = {"apply_patch", "applypatch"};

// The members naming the folder a tool runs in, whether or not it exists.
constexpr std::string_view k_folder_keys[] = {"cwd", "dir", "workdir", "root"};

// Every ASCII blank and control character ends a word, as do the marks that frame a path in a
// command or a sentence.
bool is_separator(char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '\x7f' || c == '"' || c == '\'' || c == '`' || c == ',' ||
           c == ';' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '<' || c == '>' ||
           c == '|' || c == '=' || c == '&';
}

template <size_t N>
bool is_one_of(std::string_view key, const std::string_view (&keys)[N]) {
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// A member's name in lower case without "_" and "-": agents spell one member old_string,
// oldString or OldString.
std::string spelled_as(std::string_view key) {
    std::string out;
    for (char c : key)
        if (c != '_' && c != '-') out += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    return out;
}

// Whether the list is a command that runs a program taking a patch.
bool is_patch_command(const json& list) {
    return !list.empty() && list.front().is_string() &&
           is_one_of(list.front().get_ref<const std::string&>(), k_patch_programs);
}

// One decision's look through a tool call.
class ToolCallCheck {
public:
    ToolCallCheck(AgentPaths paths, fs::path notes_dir, bool edit)
        : m_paths(std::move(paths)), m_notes_dir(std::move(notes_dir)), m_edit(edit) {
        m_bases.push_back(m_paths.root().native());
    }

    // Takes in every text of the call, keys included, and the JSON texts among them; finds the
    // folders it names. A text too long to be a path ends the look at once. In an edit, `input`
    // marks what lies in its rawInput, and `patch` a text in a patch's place.
    Result<void> gather(const json& value, int depth, std::string_view key = {}, bool input = false, bool patch = false) {
        if (depth > k_max_scan_depth)
            return Error(fmt::format("the tool call nests deeper than k_max_scan_depth ({}) levels", k_max_scan_depth));
        if (value.is_array()) {
            // apply_patch's patch follows its name; the name itself is no patch.
            const bool command = m_edit && is_patch_command(value);
            for (const auto& item : value) TRY(gather(item, depth + 1, key, input, patch || (command && &item != &value.front())));
        }
        if (value.is_object())
            for (auto member = value.begin(); member != value.end(); ++member) {
                const std::string& name = member.key();  // the object's own key, which m_texts may view
                // A key names a place as well as a value does: {"changes": {"/v/a.md": ...}}.
                TRY(take(name, input));
                const std::string spelling = m_edit ? spelled_as(name) : std::string();
                if (m_edit && member->is_string() && is_one_of(spelling, k_note_text_keys)) continue;
                TRY(gather(*member, depth + 1, name, input || (depth == 0 && name == "rawInput"),
                           m_edit && is_one_of(spelling, k_patch_keys)));
            }
        if (!value.is_string()) return {};
        const std::string& text = value.get_ref<const std::string&>();
        // The files any applier may write from a patch's text are places; the rest of a patch is
        // note text.
        if (patch)
            return each_patch_path(text, [&](std::string_view path) {
                return take(m_patch_paths.emplace_back(path), true, AgentPaths::Tilde::literal);
            });
        // Function-call arguments arrive as a JSON text: their strings are read as the tool reads them.
        bool json_text = false;
        std::string_view trimmed = trim_white_space(text);
        if (trimmed.starts_with('{') || trimmed.starts_with('[')) {
            BoundedJson inner = parse_bounded_json(trimmed, {m_json_values_left, k_max_scan_depth});
            // Text that turns out not to be JSON spends what was read of it too.
            m_json_values_left -= std::min(inner.values, m_json_values_left);
            if (inner.outcome == BoundedJson::Outcome::TooManyValues)
                return Error(fmt::format("the tool call's JSON texts hold more than k_max_json_text_values ({}) values",
                                         k_max_json_text_values));
            if (inner.outcome == BoundedJson::Outcome::TooDeep)
                return Error(fmt::format("the tool call nests deeper than k_max_scan_depth ({}) levels", k_max_scan_depth));
            if (inner.parsed()) {
                json_text = true;
                TRY(gather(m_json_texts.emplace_back(std::move(inner.value)), depth + 1, {}, input));
            }
        }
        // No tool opens a JSON text longer than a path as a path: its members stand for it, so an
        // edit's arguments may carry a long note text.
        if (json_text && text.size() > k_max_place_text_bytes) return {};
        TRY(take(text, input));
        TRY(add_bases(text, is_one_of(key, k_folder_keys)));
        return {};
    }

    // Every text, as a whole and word by word, lands inside the notes folder.
    Result<void> scan() {
        for (const auto& text : m_texts) TRY(words(text.text, text.tilde));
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
        for (const auto& text : m_texts)
            if (text.input) TRY(input_place(text.text, text.tilde));
        return {};
    }

private:
    struct Text {
        std::string_view text;  // into the tool call, one of m_json_texts or one of m_patch_paths
        bool input = false;     // a key or value of an edit's rawInput, or a file a patch names
        AgentPaths::Tilde tilde = AgentPaths::Tilde::home;  // literal for a file a patch names
    };

    Result<void> take(std::string_view text, bool input, AgentPaths::Tilde tilde = AgentPaths::Tilde::home) {
        if (text.size() > k_max_place_text_bytes)
            return Error(fmt::format("a text of {} bytes, longer than k_max_place_text_bytes ({}): {}...", text.size(),
                                     k_max_place_text_bytes, text.substr(0, 80)));
        TRY(spend_word());
        m_texts.push_back({text, input, tilde});
        return {};
    }

    Result<void> spend_word() {
        if (m_words_left == 0)
            return Error(fmt::format("the tool call holds more than k_max_scanned_words ({}) words to check",
                                     k_max_scanned_words));
        --m_words_left;
        return {};
    }

    // A value naming a folder (or under a member naming one) is where a tool may start its
    // relative paths.
    Result<void> add_bases(std::string_view text, bool folder_key) {
        return m_paths.each_reading(text, [&](const PathReading& reading) -> Result<void> {
            if (reading.written.empty()) return {};
            if (!folder_key && !TRY(m_paths.is_folder(reading.path))) return {};
            if (std::find(m_bases.begin(), m_bases.end(), reading.path) != m_bases.end()) return {};
            if (m_bases.size() == k_max_base_folders + 1)
                return Error(fmt::format("the tool call names more than k_max_base_folders ({}) folders", k_max_base_folders));
            m_bases.push_back(reading.path);
            return {};
        });
    }

    Result<void> words(std::string_view whole, AgentPaths::Tilde tilde) {
        TRY(lands_inside(whole, tilde));
        std::string_view trimmed = trim_white_space(whole);
        size_t at = 0;
        while (at < whole.size()) {
            while (at < whole.size() && is_separator(whole[at])) ++at;
            size_t end = at;
            while (end < whole.size() && !is_separator(whole[end])) ++end;
            std::string_view word = whole.substr(at, end - at);
            at = end;
            if (word.find('$') != std::string_view::npos)
                return Error(fmt::format("names a place through a shell variable: {}", word));
            if (!word.empty() && word != trimmed) TRY(lands_inside(word, tilde));  // the whole, trimmed, was read
        }
        return {};
    }

    Result<void> lands_inside(std::string_view text, AgentPaths::Tilde tilde) {
        TRY(spend_word());
        // An edit names its place several times, a text its words again.
        std::string seen = (tilde == AgentPaths::Tilde::home ? "~" : "=") + std::string(text);
        if (m_inside.contains(seen)) return {};
        auto inside = [&](const std::string& path) -> Result<void> {
            for (const auto& landing : TRY(m_paths.landings(path)))
                if (!m_paths.within_root(landing)) return Error(fmt::format("names a place outside the notes folder: {}", text));
            return {};
        };
        TRY(m_paths.each_reading(text, [&](const PathReading& reading) -> Result<void> {
            if (!reading.relative) return inside(reading.path);
            for (const auto& base : m_bases) TRY(inside(base + "/" + reading.written));
            return {};
        }, tilde));
        m_inside.emplace(std::move(seen));
        return {};
    }

    // A location or a diff: its absolute `path` may be written.
    Result<void> named_place(const json& place) {
        auto path = place.is_object() ? place.find("path") : place.end();
        if (!place.is_object() || path == place.end() || !path->is_string())
            return Error(fmt::format("an edit place without a path: {}", place.dump()));
        const std::string& text = path->get_ref<const std::string&>();
        TRY(resolve_agent_write_target(m_notes_dir, text));
        return m_paths.each_reading(text, [&](const PathReading& reading) { return writable(reading.path); });
    }

    // A text of the input (a key, a value, a patch's file) that a tool could open as a path may be
    // written: absolute, or relative and holding a "/", starting with ".", or naming an entry, from
    // each folder the call names.
    Result<void> input_place(std::string_view text, AgentPaths::Tilde tilde) {
        return m_paths.each_reading(text, [&](const PathReading& reading) -> Result<void> {
            if (!reading.relative) return writable(reading.path);
            const std::string& written = reading.written;
            bool opened = written.find('/') != std::string::npos || written.starts_with('.');
            for (size_t i = 0; i < m_bases.size() && !opened && !written.empty(); ++i)
                opened = TRY(m_paths.exists(m_bases[i] + "/" + written));
            if (!opened) return {};  // words, not a place
            for (const auto& base : m_bases) TRY(writable(base + "/" + written));
            return {};
        }, tilde);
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
    size_t m_json_values_left = k_max_json_text_values;
    std::vector<Text> m_texts;
    std::deque<json> m_json_texts;        // parsed JSON texts, which m_texts may view
    std::deque<std::string> m_patch_paths;  // the files patches name, which m_texts may view
    std::vector<std::string> m_bases;     // the notes folder first, then the folders the call names
    std::unordered_set<std::string> m_inside;  // texts found to land inside, after how "~" was read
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
    TRY(check.gather(tool_call, 0));
    if (kind == "edit") TRY(check.edit_places(tool_call));
    else TRY(read_locations(tool_call));
    return check.scan();
}

PermissionAnswer answer_permission(const json& params, bool cancelled, const fs::path& notes_dir) {
    if (cancelled) return {{{"outcome", {{"outcome", "cancelled"}}}}, {}};
    auto tool_member = params.find("toolCall");
    std::string refusal;
    if (tool_member != params.end()) {
        // Not copied: the call may be most of a 32 MiB line.
        auto checked = permission_check(*tool_member, notes_dir);
        if (!checked.ok()) refusal = checked.error().message();
    }
    bool allow = tool_member != params.end() && refusal.empty();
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
    if (!option) return {{{"outcome", {{"outcome", "cancelled"}}}}, std::move(refusal)};
    return {{{"outcome", {{"outcome", "selected"}, {"optionId", *option}}}}, std::move(refusal)};
}

json permission_outcome(const json& params, bool cancelled, const fs::path& notes_dir) {
    return answer_permission(params, cancelled, notes_dir).outcome;
}

}  // namespace halvo::sidecar
