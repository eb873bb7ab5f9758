// The tools an HTTP provider's model may call on the user's vault: list, search, read, write and
// append to notes.
//
// Every path a tool takes is relative to the notes folder; one that is absolute, climbs out with
// "..", or leads out through a symbolic link is refused, and nothing outside the folder is read.
// Nothing is written into a hidden folder or under a hidden name (one starting with ".").
// Writes go through the note file primitives: an existing note is replaced in place (its permission
// bits kept, a linked note written at its target inside the vault), a new one never replaces what
// appeared at its path meanwhile. A tool's failure is a result text for the model, never a failure
// of the run.
//
// Thread safety: one VaultTools per run, used by that run's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halvo::sidecar {

struct ToolSpec {
    std::string name;
    std::string description;
    nlohmann::json parameters;  // JSON Schema of the input object
};

class VaultTools {
public:
    // `include_search` false leaves the search tool out (deterministic-exclusive runs).
    VaultTools(std::filesystem::path notes_dir, bool include_search);

    const std::vector<ToolSpec>& specs() const { return m_specs; }

    // Runs the named tool with its input and answers the text for the model: the tool's output,
    // or "Error: " and why. Never throws.
    std::string run(std::string_view name, const nlohmann::json& input);

    // Vault-relative paths of notes written during the run, in the order first written.
    const std::vector<std::string>& saved_note_paths() const { return m_saved; }
    // Distinct note files the tools read or wrote.
    uint64_t notes_file_count() const { return m_touched.size(); }

    // The file a vault-relative path names, when it stays inside the notes folder (the target of
    // a symbolic link included). Errors: "a path is required", "path must be relative to the notes
    // folder: {path}", "path leaves the notes folder: {path}", "notes folder not found: {dir}".
    Result<std::filesystem::path> resolve(std::string_view relative) const;

private:
    Result<std::string> list_notes(const nlohmann::json& input);
    Result<std::string> search_notes(const nlohmann::json& input);
    Result<std::string> read_note(const nlohmann::json& input);
    Result<std::string> write_note(const nlohmann::json& input, bool append);

    std::filesystem::path m_notes_dir;
    std::vector<ToolSpec> m_specs;
    std::vector<std::string> m_saved;
    std::set<std::string> m_touched;
};

// An absolute path that stays inside the notes folder (the target of a symbolic link included).
// Errors: "path must be absolute: {path}", "path leaves the notes folder: {path}", "notes folder
// not found: {dir}".
Result<std::filesystem::path> resolve_absolute_in_vault(const std::filesystem::path& notes_dir, std::string_view path);

// The largest note text a tool or an agent may write: what the tools read back whole, and far more
// than a model writes in one reply.
inline constexpr size_t k_max_written_note_bytes = size_t(4) << 20;

// Whether `target`, a path inside the notes folder as resolve() or resolve_absolute_in_vault()
// answered it (links resolved), lies in a folder or has a name that starts with "." below the
// notes folder: the vault's own ".halvo", ".trash", ".git", another editor's settings, a hidden
// file. Nothing of the path above the notes folder counts.
bool is_hidden_in_vault(const std::filesystem::path& notes_dir, const std::filesystem::path& target);

// Where an ACP agent may write, through "fs/write_text_file" or an edit it asks permission for: an
// absolute path inside the notes folder (resolve_absolute_in_vault) that is not hidden
// (is_hidden_in_vault). Errors: those of resolve_absolute_in_vault, "files are not written into
// hidden folders or under hidden names (starting with \".\"): {path}".
Result<std::filesystem::path> resolve_agent_write_target(const std::filesystem::path& notes_dir, std::string_view path);

// Writes `text` to `target`, a path inside the notes folder as resolve() or
// resolve_absolute_in_vault() answered it: an existing file is replaced in place, a missing one is
// created with its missing folders and never replaces what appeared there meanwhile. Errors: "the
// text is longer than the 4 MiB limit" (k_max_written_note_bytes; nothing written), "not a note
// file: {target}", the file primitives' texts ("File exists", ...).
Result<void> write_vault_file(const std::filesystem::path& target, std::string_view text);

// `text` added at the end of `existing`, a blank line between them.
std::string appended_text(std::string_view existing, std::string_view text);

// The text cut to at most `max_chars` Unicode scalar values (0 keeps it whole).
std::string cut_to_chars(std::string text, uint64_t max_chars);

// Unicode scalar values of a UTF-8 text.
uint64_t count_chars(std::string_view text);

}  // namespace halvo::sidecar
