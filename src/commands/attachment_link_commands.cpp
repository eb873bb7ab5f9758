/*
 * Adds the commands that tie attachments to notes, either to notes the page names or to those that
 * differ from an earlier snapshot. For the second way a page takes a snapshot, lets the notes
 * change, and sends the snapshot back; the handler walks the vault again and compares the two.
 * Both ways end in link_attachments_to_note_paths and answer with the paths it returns.
 */
#include "commands/attachment_link_commands.h"

#include <fmt/format.h>

#include "commands/command_inputs.h"
#include "commands/command_table.h"
#include "commands/record_fields.h"
#include "config/resolve_in_dir.h"
#include "state/app_state.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// Accepts an entry in either of two forms, so ["a.md","h1"] and
// {"relativePath":"a.md","contentHash":"h1"} give the same result.
Result<MarkdownFileSnapshot> snapshot_entry_from_json(const JsonNode& node) {
    if (node.kind == JsonNode::Kind::Array) {
        if (node.elements.size() != 2)
            return Error(fmt::format("invalid length {}, expected struct MarkdownFileSnapshot with 2 elements",
                                     node.elements.size()));
        for (const auto& element : node.elements)
            if (!element.is_string()) return Error(invalid_type_text(element, "a string"));
        // The array form has no keys, so position decides: the path first, then the hash.
        return MarkdownFileSnapshot{node.elements[0].text, node.elements[1].text};
    }
    TRY(require_object(node, "MarkdownFileSnapshot"));
    MarkdownFileSnapshot entry;
    entry.relativePath = TRY(required_text_field(node, "relativePath"));
    entry.contentHash = TRY(required_text_field(node, "contentHash"));
    return entry;
}

nlohmann::ordered_json paths_json(const std::vector<std::string>& paths) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& path : paths) out.push_back(path);
    return out;
}

// Reads the configuration on each call, so a changed notes folder takes effect with the next
// command.
Result<fs::path> vault_of(AppState& state) {
    HalvoConfig config = TRY(state.copy_config());
    return resolve_in_dir(config.notesDir, state.app_data_dir);
}

}  // namespace

Result<std::vector<MarkdownFileSnapshot>> markdown_snapshot_from_json(const JsonNode& node) {
    if (node.kind != JsonNode::Kind::Array) return Error(invalid_type_text(node, "a sequence"));
    std::vector<MarkdownFileSnapshot> out;
    out.reserve(node.elements.size());
    // The first bad entry fails the whole list, so a snapshot is never compared with entries
    // missing.
    for (const auto& element : node.elements) out.push_back(TRY(snapshot_entry_from_json(element)));
    return out;
}

void register_attachment_link_commands(CommandTable& table) {
    table.add("snapshot_markdown_files", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        const fs::path vault = TRY(vault_of(*state));
        auto snapshot = TRY(snapshot_markdown_tree(vault));
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        // These key names must match those snapshot_entry_from_json reads, because the page sends
        // the entries back unchanged.
        for (const auto& entry : snapshot)
            out.push_back({{"relativePath", entry.relativePath}, {"contentHash", entry.contentHash}});
        return out;
    });

    table.add("link_attachments_to_notes", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        auto ids = TRY(in.string_list("attachmentIds"));
        auto paths = TRY(in.string_list("notePaths"));
        // With nothing to link the answer is an empty list, even when the database is not open,
        // since this comes before that check.
        if (ids.empty() || paths.empty()) return nlohmann::ordered_json::array();
        const fs::path vault = TRY(vault_of(*state));
        if (!state->has_db()) return Error(k_database_not_initialized);
        return paths_json(TRY(link_attachments_to_note_paths(*state, vault, ids, paths)));
    });

    table.add("link_attachments_to_changed_notes", CommandRun::Call,
              [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
                  auto state = TRY(in.state<AppState>("state"));
                  auto ids = TRY(in.string_list("attachmentIds"));
                  auto before = TRY(in.record<std::vector<MarkdownFileSnapshot>>("beforeSnapshot",
                                                                                  markdown_snapshot_from_json));
                  // Comes after both arguments are read, so a malformed snapshot is an error even
                  // when there are no attachments.
                  if (ids.empty()) return nlohmann::ordered_json::array();
                  const fs::path vault = TRY(vault_of(*state));
                  // Checked before the vault is walked, so a missing database is reported without
                  // hashing the notes first.
                  if (!state->has_db()) return Error(k_database_not_initialized);
                  // Walked before any lock: other database users need not wait for the disk.
                  auto now = TRY(snapshot_markdown_tree(vault));
                  // If the snapshot held a.md with h1 and the walk finds a.md with h2 and a new
                  // b.md, both paths are linked.
                  auto changed = changed_note_paths(before, now);
                  return paths_json(TRY(link_attachments_to_note_paths(*state, vault, ids, changed)));
              });
}

}  // namespace halvo
