// The store synchronisation as the pages and the start-up reach it: the command
// `sync_portable_attachments`, and the hooks that connect the synchronisation and the extraction
// job to the parts that make source notes and image derivatives.
#pragma once

#include <memory>

#include "attachment_extraction/extraction_job.h"
#include "attachment_sync/portable_sync.h"

namespace halvo {

class AppHandle;
class CommandTable;

void register_attachment_sync_commands(CommandTable& table);

// The import's source notes and the image optimiser's derivatives (made inline, on the caller's
// thread) for the synchronisation, and the source note for the extraction job.
AttachmentSyncHooks attachment_sync_hooks();
CreateSourceNote attachment_source_note_creator();

// Chains onto set_config's notes-folder hook (after what it already does) a synchronisation of the
// new folder's attachment store, as start-up runs it, on one of the application's tasks; a task
// whose folder is no longer the configured one by the time it runs does nothing. A failure is
// written to standard error as "attachment sync error: {}". The hook holds `app` weakly.
void sync_attachments_when_notes_dir_changes(const std::shared_ptr<AppHandle>& app);

}  // namespace halvo
