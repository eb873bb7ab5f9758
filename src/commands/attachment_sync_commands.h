// The store synchronisation as the pages and the start-up reach it: the command
// `sync_portable_attachments`, and the hooks that connect the synchronisation and the extraction
// job to the parts that make source notes and image derivatives.
#pragma once

#include "attachment_extraction/extraction_job.h"
#include "attachment_sync/portable_sync.h"

namespace halvo {

class CommandTable;

void register_attachment_sync_commands(CommandTable& table);

// The import's source notes and the image optimiser's derivatives (made inline, on the caller's
// thread) for the synchronisation, and the source note for the extraction job.
AttachmentSyncHooks attachment_sync_hooks();
CreateSourceNote attachment_source_note_creator();

}  // namespace halvo
