// The note writer: creating and updating composed notes (source notes, AI answers, attachment
// notes) with an optional conflict check, the re-index that follows every note write, and the
// page loader that answers what the UI sees of a note.
//
// Locks: the configuration lock is taken only to copy the record and released before the database
// lock. write_note_file holds the database lock across the file work and the re-index, so two
// writes in the process never interleave; pages are embedded after it is released.
// Any thread may call these.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "index/index_records.h"
#include "notes/front_matter_editor.h"
#include "parser/frontmatter.h"
#include "state/app_state.h"
#include "sync/vault_sync.h"

struct sqlite3;

namespace halvo {

// A page as the UI sees it; JSON keys in field order, absent values as null.
struct NotePage {
    std::string pageId;
    std::string title;
    std::string filePath;     // relative to the vault, "/"-separated (the stored path when outside it)
    std::string contentHash;  // SHA-256 of the file's text as read
    std::optional<std::string> pageType;
    std::optional<std::string> date;  // "%Y-%m-%d" of a daily note
    std::vector<std::string> tags;
    std::string body;
    bool operator==(const NotePage&) const = default;
};

nlohmann::ordered_json to_json(const NotePage& page);

struct NoteWrite {
    std::string title;  // trimmed before use; blank fails with "title is required"
    std::optional<std::string> page_type;
    std::optional<std::vector<std::string>> tags;
    std::string body;
    nlohmann::json extra = nlohmann::json::object();  // front-matter entries set last
    std::optional<std::string> page_id;                // the page to update; none creates a note
    std::optional<std::string> new_page_id;            // create: index the new note under this id
    bool append = false;                               // update: add the body after the old one
    std::optional<std::string> expected_hash;          // update: refuse when the file differs
};

// Creates or updates a note and answers its reloaded page. Errors (message): "title is required";
// the system's text when the vault cannot be created; "database not initialized";
// "file not found for page: {id}"; "note file is not in the current vault: {path}" (nothing
// moved); "conflict:file changed on disk" (the file untouched); "{path} is read-only" (an update
// of a file we may not write: nothing written or moved); the path
// errors of resolve_note_path; the file primitives' texts (a file that appeared at the target is
// never replaced); the re-index's text; "note not found after creation"; load_note_page's texts.
// An update keeps every front-matter byte it does not set (front_matter_editor.h), the file's
// byte-order mark, its line ending (the body it adds is written in it, line_ending_of) and, when
// the title is the page's title, its file name; it follows check_note_update (whose error it
// answers too, nothing written).
Result<NotePage> write_note_file(AppState& state, NoteWrite request);

// The edits build_front_matter makes: "title"; "type" when given and not blank (trimmed); "tags"
// when given and not empty; then every extra entry in key order.
std::vector<FrontMatterEdit> front_matter_edits(std::string_view title, const std::optional<std::string>& page_type,
                                                const std::optional<std::vector<std::string>>& tags,
                                                const nlohmann::json& extra);

// The map after front_matter_edits.
void build_front_matter(nlohmann::json& map, std::string_view title, const std::optional<std::string>& page_type,
                        const std::optional<std::vector<std::string>>& tags, const nlohmann::json& extra);

// False without an expected hash; else whether the text's SHA-256 differs from it exactly.
bool file_changed_on_disk(const std::optional<std::string>& expected_hash, std::string_view current_text);

// The file name of `current_path`, as its bytes, when the title is unchanged.
std::optional<std::string> kept_file_name(bool same_title, const std::filesystem::path& current_path);

// What a page shows of its front matter (load_note_page's title, type and tags): the title is the
// front matter's, else the index's (which a note without one takes from its heading or file name).
struct ShownFrontMatter {
    std::string title;
    std::optional<std::string> page_type;
    std::vector<std::string> tags;
};
ShownFrontMatter shown_front_matter(const FrontMatter& fm, std::string_view indexed_title);

// The rules every update of an existing note's front matter follows, checked before anything is
// written: `edits` are compared with what the page shows. Answers the file name to keep: the
// current one when `title` is the page's title (wherever that came from), none when the title
// changed. An edit of "title", "type" or "tags" that changes what the page shows, which the
// editor would leave out (front_matter_edits_left_out of `text`, the file's text), fails with
// "front matter of {vault-relative path} {why}; tags, type and title cannot be changed", where
// {why} is the editor's: "cannot be read ({reason})" for a block that cannot be read, which is
// kept byte for byte; "holds a carriage return within a line and cannot take this change in its
// own lines"; "cannot take this change in its own lines, and written afresh it would change values
// not edited"; the same ending "it would lose its comments". Edits of other keys are left out there.
// Errors also: the index query's.
Result<std::optional<std::string>> check_note_update(sqlite3& db, const std::filesystem::path& vault,
                                                     std::string_view page_id, const std::filesystem::path& current,
                                                     std::string_view text, const FrontMatter& old,
                                                     const std::vector<FrontMatterEdit>& edits, std::string_view title);

// Re-indexes one written file keeping `page_id` (or the id of the file's existing row), then
// resolves dangling links. Pages to embed are appended to `to_embed`. The caller holds the lock.
Result<void> reindex_written_file(const VaultSyncContext& context, sqlite3& db, const std::filesystem::path& path,
                                  const std::optional<std::string>& page_id, std::vector<PageToEmbed>& to_embed);
Result<void> reindex_file(const VaultSyncContext& context, sqlite3& db, const std::filesystem::path& path,
                          std::vector<PageToEmbed>& to_embed);

// Embeds `pages` when the context has a client; called after the database lock is released.
// Failures are written to standard error and never fail the caller.
void embed_written_pages(AppState& state, const VaultSyncContext& context, const std::vector<PageToEmbed>& pages);

// After notes were moved inside the vault: a full synchronisation under the database lock, then
// the pages it wrote are embedded. Errors: those of AppState::with_db and of the synchronisation.
Result<void> sync_vault_after_moves(AppState& state, const std::filesystem::path& vault, const HalvoConfig& config);

// Re-indexes the note at `path` (absolute) and loads it. Errors: "database not initialized", the
// re-index's text, "note not found after sync: {path}", load_note_page's texts.
Result<NotePage> load_note_at_path(AppState& state, const std::filesystem::path& path);

// The page with this id as the UI sees it; its file is remembered in state.note_paths (see
// save_note_source). Errors: "database not initialized", "page not found: {id}", "file not found
// for page: {id}", the file read's text.
Result<NotePage> load_note_page(AppState& state, std::string_view page_id);
// The same on a connection the caller holds.
Result<NotePage> load_note_page_locked(sqlite3& db, const std::filesystem::path& vault, std::string_view page_id);

// The vault folder of the configuration in force (copied under its lock).
Result<std::filesystem::path> vault_folder(AppState& state, HalvoConfig* config_out = nullptr);

// `path` relative to `vault` as "/"-separated text (invalid UTF-8 replaced), or the whole path
// as text when it does not lie in the vault (whole components compared).
std::string vault_relative_text(const std::filesystem::path& vault, const std::filesystem::path& path);

// Refuses a page's indexed file that lies outside `vault`: the index is shared by every vault, so
// until it is in step with a new vault it may still name the old one's files, and a write, rename
// or removal there would move notes between vaults. Compared as written, then resolved (a vault
// reached through a link). Error: "note file is not in the current vault: {path}".
Result<void> require_note_in_vault(const std::filesystem::path& vault, const std::filesystem::path& path);

// `path`'s folder and its missing parents. Error: the system's text.
Result<void> create_parent_folders(const std::filesystem::path& path);

}  // namespace halvo
