/*
 * Parses release notes, finds the entry for the running version and records which version the user
 * has seen. Parsing goes through read_fields, which checks the members of one object and hands
 * each known value to a callback by key index; read_entry and parse_changelog supply the key lists
 * and callbacks. The lookup command parses the embedded text anew on each call, while the other
 * command changes the stored configuration through update_config.
 */
#include "commands/changelog.h"

#include <array>

#include <fmt/format.h>

#include "core/json_fields.h"
#include "state/app_handle.h"
#include "commands/build_info.h"
#include "commands/command_table.h"
#include "commands/config_commands.h"
#include "commands/text_trim.h"
#include "state/app_state.h"

namespace halvo {

namespace {

// Stops at the first element that cannot be read, so the caller gets the whole list or an error,
// not a part of it.
Result<std::vector<std::string>> read_strings(const JsonNode& node) {
    if (node.kind != JsonNode::Kind::Array) return json_type_error(node, "a sequence");
    std::vector<std::string> out;
    for (const auto& element : node.elements) out.push_back(TRY(read_json_text(element)));
    return out;
}

// Walks an object's members once: unknown keys skipped, a known key seen twice refused, then the
// first missing required key (in field order) refused at the closing brace.
template <size_t N, typename OnField>
Result<void> read_fields(const JsonNode& node, std::string_view record, const std::array<std::string_view, N>& keys,
                         size_t required_count, OnField on_field) {
    if (!node.is_object()) return json_type_error(node, fmt::format("struct {}", record));
    std::array<bool, N> seen{};
    for (const auto& member : node.members) {
        size_t i = 0;
        while (i < N && keys[i] != member.key) ++i;
        // i reaches N only when no key matched; the value of such a member is not looked at,
        // whatever its type.
        if (i == N) continue;
        if (seen[i]) return Error(fmt::format("duplicate field `{}`{}", member.key, member.key_position.suffix()));
        seen[i] = true;
        TRY(on_field(i, *member.value));
    }
    // Only the first required_count keys are tested, so optional keys must stand at the end of
    // `keys`.
    for (size_t i = 0; i < required_count; ++i)
        if (!seen[i]) return Error(fmt::format("missing field `{}`{}", keys[i], node.end.suffix()));
    return {};
}

Result<ChangelogEntry> read_entry(const JsonNode& node) {
    // The order matters in three ways: it gives the case numbers below, it separates required keys
    // from optional ones, and it decides which missing key is reported first. A new required key
    // belongs before "highlights", with the later cases renumbered and the count raised.
    static constexpr std::array<std::string_view, 7> keys = {"version", "date",       "title", "summary",
                                                             "shortNotes", "highlights", "fixes"};
    ChangelogEntry entry;
    // With a count of 5, indexes 0 to 4 (version to shortNotes) must be present; highlights (5)
    // and fixes (6) may be absent and then stay empty lists.
    TRY(read_fields(node, "ChangelogEntry", keys, 5, [&](size_t i, const JsonNode& value) -> Result<void> {
        switch (i) {
        case 0: entry.version = TRY(read_json_text(value)); break;
        case 1: entry.date = TRY(read_json_text(value)); break;
        case 2: entry.title = TRY(read_json_text(value)); break;
        case 3: entry.summary = TRY(read_json_text(value)); break;
        case 4: entry.shortNotes = TRY(read_strings(value)); break;
        case 5: entry.highlights = TRY(read_strings(value)); break;
        default: entry.fixes = TRY(read_strings(value)); break;
        }
        return {};
    }));
    return entry;
}

}  // namespace

Result<ChangelogDocument> parse_changelog(std::string_view json_text) {
    JsonNode root = TRY(parse_json_text(json_text));
    ChangelogDocument document;
    static constexpr std::array<std::string_view, 1> keys = {"releases"};
    // There is a single key, so the callback can ignore the index.
    TRY(read_fields(root, "ChangelogDocument", keys, 1, [&](size_t, const JsonNode& value) -> Result<void> {
        if (value.kind != JsonNode::Kind::Array) return json_type_error(value, "a sequence");
        for (const auto& element : value.elements) document.releases.push_back(TRY(read_entry(element)));
        return {};
    }));
    return document;
}

Result<std::optional<ChangelogEntry>> changelog_entry_for(std::string_view document_text, std::string_view version) {
    // The whole document is read before the search, so a malformed entry fails the lookup even
    // when the wanted one stands ahead of it.
    ChangelogDocument document = TRY(parse_changelog(document_text));
    for (auto& entry : document.releases)
        if (entry.version == version) return std::optional<ChangelogEntry>(std::move(entry));
    return std::optional<ChangelogEntry>();
}

nlohmann::ordered_json to_json(const ChangelogEntry& entry) {
    nlohmann::ordered_json out;
    out["version"] = entry.version;
    out["date"] = entry.date;
    out["title"] = entry.title;
    out["summary"] = entry.summary;
    out["shortNotes"] = entry.shortNotes;
    out["highlights"] = entry.highlights;
    out["fixes"] = entry.fixes;
    return out;
}

Result<void> mark_changelog_seen(AppHandle& app, AppState& state, std::string_view version) {
    // Trimming comes before the emptiness test, so "  " is refused and " 0.1.0 " is compared and
    // stored as "0.1.0".
    std::string trimmed(trim_white_space(version));
    if (trimmed.empty()) return Error("version is required");
    bool changed = false;
    TRY(update_config(state, [&](HalvoConfig& config) -> Result<void> {
        // The comparison must come before the assignment; after it the two would be equal and no
        // event would be sent.
        changed = config.ui.lastSeenChangelogVersion != trimmed;
        config.ui.lastSeenChangelogVersion = trimmed;
        return {};
    }));
    // Reached only when the update succeeded, since TRY returns early otherwise. A failure to send
    // the event is dropped on purpose: the version is already recorded, so the call still
    // succeeds.
    if (changed) (void)emit_config_changed(app);
    return {};
}

void register_changelog_commands(CommandTable& table) {
    table.add("get_current_changelog_entry", CommandRun::Call, [](CommandInputs&) -> Result<nlohmann::ordered_json> {
        auto entry = TRY(changelog_entry_for(embedded_changelog_json(), build_info().version));
        // A version without an entry is answered with null, not with an error.
        return entry ? to_json(*entry) : nlohmann::ordered_json();
    });
    table.add("mark_changelog_seen", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        auto version = TRY(in.string("version"));
        TRY(mark_changelog_seen(in.app(), *state, version));
        return nullptr;
    });
}

}  // namespace halvo
