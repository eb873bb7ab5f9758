// The portable attachment store inside the vault: "_halvo/attachments/{hash}.json" (the record),
// "{hash}.txt" (its text) and "{hash}.segments.json" (its segments), all named by the file hash.
// These files are the source of truth; the index tables are rebuilt from them.
//
// Every file is replaced through a temporary sibling and a rename, so a reader sees an old or a
// new file, never part of one. The store's folders and files are never reached through a link.
//
// Threads: any. Writers of one attachment serialise through update_portable_attachment, which
// holds a process-wide lock per file hash across its read, change and write. Take that lock before
// the database lock and never while holding it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachment_store/portable_records.h"
#include "core/result.h"

namespace halvo {

// "<vault>/_halvo/attachments".
std::filesystem::path attachments_store_dir(const std::filesystem::path& vault);
// The store folder joined with "{hash}.json".
std::filesystem::path portable_record_path(const std::filesystem::path& vault, std::string_view file_hash);

// Writes `bytes` to `target` through a temporary sibling (write_atomic). Errors: "writing tmp {tmp}",
// "renaming {tmp} -> {target}", over the system's text.
Result<void> replace_file_via_tmp(const std::filesystem::path& target, std::string_view bytes);

// Writes text, segments and record (in that order) and returns the record as written: schema 4,
// "/" separators, links normalised, a blank `createdAt` set to now (UTC), a blank `sourceKind`
// "document"; `textPath`/`segmentsPath` set exactly when non-blank text / at least one segment was
// written (the stale file removed otherwise); with text, a "none" or blank `textSource` becomes the
// MIME type's. Errors: "creating {store}"; "writing tmp {}"; "renaming {} -> {}"; and
// "invalid attachment record" over "invalid fileHash" / "invalid relativePath" for a record the
// reader would refuse (nothing is written then). Not atomic across the three files: a failure
// leaves the earlier ones new. Concurrent writers of one hash: see update_portable_attachment.
Result<PortableAttachmentRecord> write_portable_attachment(const std::filesystem::path& vault,
                                                           const PortableAttachmentRecord& record,
                                                           const std::optional<std::string>& text,
                                                           const std::vector<AttachmentSegment>& segments);

// Reads a record file and the text and segments it names. Errors: "reading {record_path}" (also for
// bytes that are not UTF-8, a link, a file that is not regular or larger than 64 MiB); "parsing
// {record_path}" over the parse error (parse_portable_record_json); "reading attachment text
// {textPath}"; "reading attachment segments {segmentsPath}"; "parsing attachment segments {}".
Result<LoadedPortableAttachment> read_portable_attachment_record(const std::filesystem::path& vault,
                                                                 const std::filesystem::path& record_path);

// The record of `file_hash`: nothing when its location cannot be inspected (no such file, or a
// text that is not a file hash); otherwise read_portable_attachment_record's result.
Result<std::optional<LoadedPortableAttachment>> load_portable_attachment_record(const std::filesystem::path& vault,
                                                                                std::string_view file_hash);

// What a change writes back: the whole record with its text and segments.
struct PortableAttachmentContent {
    PortableAttachmentRecord record;
    std::optional<std::string> text;
    std::vector<AttachmentSegment> segments;
};

// Given the attachment as stored now (nothing when it has no record yet), the content to write,
// nothing to leave the store as it is, or an error.
using PortableAttachmentChange =
    std::function<Result<std::optional<PortableAttachmentContent>>(std::optional<LoadedPortableAttachment> current)>;

// Loads the attachment of `file_hash`, applies `change` and writes its result, all under the
// hash's lock, so concurrent changes of one attachment each see the one before. Returns the record
// written, or nothing when the change wrote nothing. Errors: those of load and write, the change's
// own, and "changing attachment {hash}: the record's fileHash differs" when the change returns a
// record of another hash.
Result<std::optional<PortableAttachmentRecord>> update_portable_attachment(const std::filesystem::path& vault,
                                                                           std::string_view file_hash,
                                                                           const PortableAttachmentChange& change);

// The per-hash lock itself, for writers of the files beside the record (the extractions file):
// held until the object goes away. Not re-entrant: a holder must not take the same hash again.
class PortableAttachmentLock {
public:
    explicit PortableAttachmentLock(std::string_view file_hash);
    ~PortableAttachmentLock();
    PortableAttachmentLock(const PortableAttachmentLock&) = delete;
    PortableAttachmentLock& operator=(const PortableAttachmentLock&) = delete;

private:
    std::string m_hash;
};

}  // namespace halvo
