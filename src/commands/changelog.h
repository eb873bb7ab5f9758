// The release notes embedded in the program, and the record of which release's notes the user
// has seen (`ui.lastSeenChangelogVersion`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/result.h"

namespace halvo {

class AppHandle;
struct AppState;

struct ChangelogEntry {
    std::string version;
    std::string date;
    std::string title;
    std::string summary;
    std::vector<std::string> shortNotes;
    std::vector<std::string> highlights;  // empty when the document has none
    std::vector<std::string> fixes;       // empty when the document has none
    bool operator==(const ChangelogEntry&) const = default;
};

struct ChangelogDocument {
    std::vector<ChangelogEntry> releases;
};

// The document compiled into the program (changelog.json, pretty JSON, newest release first).
std::string_view embedded_changelog_json();

// Reads a document: an object whose `releases` (required) is an array of entries. Unknown
// members are ignored; a member given twice fails ("duplicate field `x`"), as does a missing
// required one ("missing field `shortNotes`") or a wrong type; errors carry the position suffix.
Result<ChangelogDocument> parse_changelog(std::string_view json_text);

// The first entry of `document_text` whose version equals `version` byte for byte, or none.
// Errors: the document's parse error.
Result<std::optional<ChangelogEntry>> changelog_entry_for(std::string_view document_text, std::string_view version);

// Members in order: version, date, title, summary, shortNotes, highlights, fixes.
nlohmann::ordered_json to_json(const ChangelogEntry& entry);

// Stores the trimmed version as `ui.lastSeenChangelogVersion` and sends "config_changed".
// Errors: "version is required" (blank), the save's error text. Nothing is saved and no event is
// sent when the stored version already equals it.
Result<void> mark_changelog_seen(AppHandle& app, AppState& state, std::string_view version);

class CommandTable;
// get_current_changelog_entry, mark_changelog_seen.
void register_changelog_commands(CommandTable& table);

}  // namespace halvo
