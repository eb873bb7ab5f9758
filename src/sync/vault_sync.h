// Keeping the index in step with the vault's Markdown files: full synchronisation, one file's
// re-index, dropping a file, linking wiki links to pages, and the rebuild of `reindex`.
//
// Every function runs on the caller's thread, outside any transaction of the caller, with the database lock held by the caller for the
// whole call, and uses the connection it is given. sync_vault and reindex_vault read, hash and
// parse notes ahead on worker threads of their own (note_pipeline.h), which never touch the
// connection and are joined before they return. None of them calls the network: when the
// context has an embedding client, each re-indexed page is appended to `to_embed`, and the caller
// embeds those pages after releasing the lock (embed_pages, index/embedding_jobs.h), since a
// request may take up to the client's time limit. Each file's rows change in one deferred
// transaction; a failure in one file leaves the other files' committed work in place.
// sync_vault and reindex_vault hold the whole vault's listing, its index rows and a window of
// parsed notes at once: before returning they hand what they freed back to the system
// (release_freed_memory), so an idle application does not keep the peak of its last full run.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "index/index_records.h"
#include "sync/vault_sync_context.h"

struct sqlite3;

namespace halvo {

// A page re-indexed by a synchronisation, to be embedded once the database lock is released.
struct PageToEmbed {
    std::string page_id;
    std::string file_path;  // path text, for the error line
    bool operator==(const PageToEmbed&) const = default;
};

// A full synchronisation: every new or changed note (content hash differs from its `files` row)
// is re-indexed, the rows of notes no longer found are removed, then resolve_dangling_links (when
// the run changed any row: a run that changes nothing cannot make a link resolvable). Notes are
// written in batch transactions with one savepoint per note, so a failed note is rolled back alone.
// A run into an empty index writes everything in one transaction instead: a crash leaves the
// index empty, and the next run starts over.
// A file that fails (unreadable, not UTF-8: "reading {path}"; a write-back or database failure)
// becomes one SyncError and the run goes on. A read-only note whose ids would be written back is
// left as it is, indexed from the text as read, and is the SyncError "{path} is read-only". Two
// file names that differ only in bytes that are not UTF-8 have one path text: a name that is valid
// text, else the first in walk order, is indexed, and each other one is the SyncError "{path}
// differs from another note's path only in bytes that are not UTF-8" at every run (reindex_vault
// alike).
// Errors (nothing is changed by the first two): "notes folder not found: {path}" when the notes
// folder is missing, so an unmounted drive never empties the index; the error of reading the
// `files` rows; the error of resolve_dangling_links (the files' committed work stays).
Result<SyncResult> sync_vault(const VaultSyncContext& context, sqlite3& db, std::vector<PageToEmbed>& to_embed);

// Re-indexes one file: parse (block ids, and a new page's id, checked against other pages' blocks:
// a note renamed by a save keeps the id its old path gave, see parse_markdown), write the parser's
// text back when it differs (see write_back_target: never through a link to a note the walk also
// finds, never outside the vault, never turning a link into a plain file), then replace the page's
// rows (when `replace_existing` and `existing_page_id` are given) and insert the new ones in one
// transaction. Adds 1 to `result.updated` when `replace_existing`, else to `result.added`; adds to
// `result.errors` only a read-only note's refused write-back ("{path} is read-only": the file is
// left as it is and its rows come from the text as read).
// Errors: "reading {path}"; "writing back {path}" (nothing written to the database); the
// database's message (the transaction is rolled back, the file's old rows stay).
Result<void> sync_file(const VaultSyncContext& context, sqlite3& db, const std::filesystem::path& path,
                       SyncResult& result, bool replace_existing, const std::optional<std::string>& existing_page_id,
                       std::vector<PageToEmbed>& to_embed);

// What sync_changed_notes did.
enum class ChangedNotesOutcome {
    Unchanged,      // every path already matched the index: nothing written
    Synced,         // the paths were brought in step (`result` tells how; errors included)
    NeedsFullSync,  // the paths alone cannot tell the outcome; nothing was changed
};

// Brings the index in step for `paths` alone, the notes a file watcher saw created, written or
// removed (full paths under context.notes_dir, in any spelling of it), ending as sync_vault would
// when nothing else in the vault changed: the rows of paths gone from disk are removed first,
// then each new or changed note is re-indexed in walk order (as sync_vault, write-back included),
// then, when any row changed, the links that change can make resolvable are resolved as
// resolve_dangling_links would: those of the changed pages and those whose target is a title the
// changed pages had or have. Cost follows the paths, not the vault.
// NeedsFullSync, before anything is written, for what only the whole vault can tell: a path that
// lies outside the vault or in a folder the walk skips, one that is now a folder, one whose text
// is not the path's bytes or holds U+FFFD (another name may share that text), or a note reached
// through a link (its write-back depends on where else the walk finds it).
// Errors: "notes folder not found: {path}"; the database's, as in sync_vault.
Result<ChangedNotesOutcome> sync_changed_notes(const VaultSyncContext& context, sqlite3& db,
                                               const std::set<std::filesystem::path>& paths, SyncResult& result,
                                               std::vector<PageToEmbed>& to_embed);

// Drops the rows of the file whose `files` row has exactly `path_text`: its page's vectors,
// links, properties and blocks, then the `files` row, in one transaction. No row: nothing to do.
// Errors: the database's (rolled back).
Result<void> remove_file_from_index(sqlite3& db, std::string_view path_text);

// Points every unresolved wiki link and block reference at the page whose normalised title
// equals its target's key (link_target_key: a heading after '#' is left out), the one with the
// lowest rowid when several do. Tags are never resolved.
Result<void> resolve_dangling_links(sqlite3& db);

// The target keys (link_target_key) of the links that point at a block of `page_id`: what a rewrite or
// removal of that page leaves dangling. Error: the database's message.
Result<std::vector<std::string>> titles_linking_to_page(sqlite3& db, std::string_view page_id);

// resolve_dangling_links for what one page's rewrite or removal can change, given that nothing
// resolvable was dangling before: the links of `page_id`'s own blocks, and the links whose
// target key is one of `titles` or the page's (new) normalised title. Same outcome, without visiting
// every dangling link of the vault. Error: the database's message.
Result<void> resolve_links_around_page(sqlite3& db, std::string_view page_id, const std::vector<std::string>& titles);

// The rebuild: clears `files`, the vectors and every page (with their blocks, links and
// properties), re-indexes every note in walk order as new, then resolve_dangling_links. Only
// `added` and `errors` of the result can be non-zero.
// Errors: "notes folder not found: {path}" before anything is deleted; the database's message of
// a clearing statement or of resolve_dangling_links.
Result<SyncResult> reindex_vault(const VaultSyncContext& context, sqlite3& db, std::vector<PageToEmbed>& to_embed);

// Test seam: false makes a run into an empty index write as any other run does (batches, indexes
// kept up, ids checked against the index), so a test can compare the two databases. Default true.
void set_empty_index_shortcuts(bool enabled);

}  // namespace halvo
