// The store synchronisation: brings the index tables `attachments`, `attachment_segments`,
// `attachment_note_links` and `attachment_extractions` into agreement with the portable store in
// the vault, after moving legacy index rows into the store and adopting files dropped directly into
// "assets".
//
// Phases (materialize_portable_attachments):
//   1. legacy rows into the store (a row's text and links fill a record that lacks them), unless
//      the tables were last written for another vault (tables_vault.h): those rows are that
//      vault's, and phase 4 leaves them out like any row no record names;
//   2. every readable record of the store loaded;
//   3. regular files lying directly in "assets" that no record names adopted as new records;
//   4. the tables rewritten where they differ from the records: rows, segments, links, and each
//      attachment's latest extraction from its extractions file, whose passages (when completed)
//      stand in place of their plain copies in the segments file; the tables' vault is recorded
//      with them.
// Only phase 4 holds the database lock, for one transaction; phases 1 to 3 read a snapshot of the
// rows taken under it and change each attachment under its PortableAttachmentLock.
//
// A record that cannot be read is reported on standard error ("[attachment_sync] skipping corrupt
// attachment manifest {path}: {error}") and skipped; an attachment whose row names such a record
// keeps its rows untouched. Threads: any; two runs may overlap (each attachment's change is atomic
// under its lock, each rebuild under the database lock).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "attachment_store/portable_records.h"
#include "attachments/attachment_rows.h"
#include "core/result.h"

struct sqlite3;

namespace halvo {

struct AppState;

// What the synchronisation asks of the import and image parts. An unset member is skipped: no
// source notes, no image derivatives.
struct AttachmentSyncHooks {
    // Whether the attachment of this row should have a source note. The row comes without its
    // `extracted_text` (unset).
    std::function<bool(const AttachmentRow&)> needs_source_note;
    // Creates or refreshes the attachment's source note (it takes the locks it needs).
    std::function<Result<void>(AppState&, const std::string& attachment_id)> create_source_note;
    // Whether the environment allows image optimisation.
    std::function<bool()> image_optimization_enabled_by_env;
    // Makes the record's image derivative on this thread: the record as updated (the step writes
    // it), nothing when it changed nothing, or an error.
    std::function<Result<std::optional<PortableAttachmentRecord>>(const std::filesystem::path& vault,
                                                                  const LoadedPortableAttachment& attachment)>
        ensure_image_derivative;
};

// The whole run: configuration copied, store and index work, then (while its folder is still
// the configured one) the source notes of the rows that want one, in row order. Errors (outermost text): "database not initialized",
// "legacy attachment records exist but no portable attachment data could be materialized",
// "reading {folder}", the store's ("creating {}", "writing tmp {}", ...), "opening {}" (hashing),
// SQLite's, and the first source note's failure (later notes are not tried).
// Before it returns, what the run freed goes back to the system (release_freed_memory).
Result<void> run_portable_attachment_sync(AppState& state, const AttachmentSyncHooks& hooks = {});

// The four phases for `vault`; images get derivatives when `optimize_images`. Errors as above,
// without the source notes. Files written before a failure stay; the tables change only in a
// transaction that commits, and only while `vault` is still the configured notes folder (a run
// for a folder the configuration moved away from meanwhile leaves them to the move's own run).
Result<void> materialize_portable_attachments(AppState& state, const std::filesystem::path& vault, bool optimize_images,
                                              const AttachmentSyncHooks& hooks = {});

// The record after its image step: unchanged unless `optimize_images` and a hook is set; a failure
// of the step is reported ("[attachment_sync] image optimization failed for {hash}: {error}") and
// gives the record unchanged.
PortableAttachmentRecord optimize_synced_image(const std::filesystem::path& vault, const LoadedPortableAttachment& attachment,
                                               bool optimize_images, const AttachmentSyncHooks& hooks);

}  // namespace halvo
