// The extraction job: turns what a page sends about an attachment (a structured result, a status
// change, or a manual text) into an `attachment_extractions` row and stores it everywhere the
// attachment lives: the portable store, the attachment's index row and segments, the extraction
// table, optionally its source note, and the extractions file.
//
// Threads: any (the command's). The run holds the attachment's PortableAttachmentLock from the
// moment its row is read to the commit, and again while the extractions file is written, so two
// runs for one attachment do not interleave; the database lock is taken only for short steps and
// never together with the configuration lock.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "attachment_extraction/extraction_records.h"
#include "core/result.h"

namespace halvo {

struct AppState;

// Creates or refreshes the attachment's source note and answers the note's page id (nothing when
// no note was made). Runs without any of the job's locks held.
using CreateSourceNote = std::function<Result<std::optional<std::string>>(AppState& state, const std::string& attachment_id)>;

// The status of the extraction as stored. Errors (outermost text): "database not initialized";
// "attachment not found: {id}"; SQLite's text; the portable store's ("creating {}", "writing tmp
// {}", "renaming {} -> {}", "reading {}", "parsing {}"); the source note's. Before the store is
// written a failure leaves nothing behind; a failure in the transaction leaves the index as it was.
// A completed run makes the retrieval text the attachment's text (store and index); other statuses
// keep the text the attachment has. A source note is asked for only when the input wants one, the
// status is "completed" and `create_source_note` is set.
Result<AttachmentExtractionStatus> extract_attachment(AppState& state, const UpdateAttachmentExtractionInput& input,
                                                      const CreateSourceNote& create_source_note = {});

// The attachment's latest extraction as a status, nothing when it has none. Errors: "database not
// initialized", SQLite's text.
Result<std::optional<AttachmentExtractionStatus>> attachment_extraction_status(AppState& state,
                                                                               const std::string& attachment_id);

}  // namespace halvo
