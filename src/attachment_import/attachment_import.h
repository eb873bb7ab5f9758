// The single import path of an attachment: one file of the user's machine becomes an attachment
// of the vault (a stored copy in "assets", its portable record, text and segments, its index rows
// and, for documents, its source note). The same content imported again never makes a second
// attachment; it answers the existing one after repairing what is missing.
//
// Locks: the file work (copy, extraction, store writes) happens under the attachment's per-hash
// lock of the portable store, which keeps imports of equal content exclusive; the database lock
// is taken only for the index lookup and for the rows (one transaction). The image step and the
// source note run after the per-hash lock is released and take what they need themselves.
// Runs on the caller's thread; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "attachment_store/portable_records.h"
#include "core/result.h"
#include "state/app_state.h"

namespace halvo {

// The reply of an import; JSON keys in field order, absent values null.
struct ImportedAttachment {
    std::string id;
    std::string relativePath;
    std::string originalName;
    std::string mimeType;
    uint64_t fileSize = 0;
    std::optional<std::string> extractedText;
    std::string sourceKind;
    std::optional<std::string> sourceTitle;
    std::optional<std::string> sourcePageId;
    std::optional<std::string> sourceNoteTitle;
    bool isDuplicate = false;
    std::optional<std::string> optimizedRelativePath;
    std::optional<std::string> optimizedAbsolutePath;
    std::optional<std::string> optimizedMimeType;
    std::optional<uint64_t> optimizedBytes;
    std::optional<uint64_t> optimizedWidth;
    std::optional<uint64_t> optimizedHeight;
    std::optional<std::string> optimizedHash;
    std::optional<std::string> imageOptimizationStatus;
    bool operator==(const ImportedAttachment&) const = default;
};

nlohmann::ordered_json to_json(const ImportedAttachment& imported);

// Imports the file named by `input_path` (a path, a quoted path or a "file://" URL). Errors (the
// outermost text is what a caller shows):
// - "No such file: {path} (picker value: {input})" (also logged), "Not a regular file: {path}"
//   (a FIFO, device or socket: refused without reading);
// - "Unsupported file type: {mime}";
// - "hashing {path}: opening {path}" / "...: reading {path}";
// - "database not initialized"; the store's and the database's texts;
// - "creating assets dir", "copying {source} to {target}";
// - "{path} kept changing while it was imported" when its content differed at every try;
// - "creating attachment source note for {name}: {error}" (everything else already written).
// Before it answers, what the import freed goes back to the system (release_freed_memory).
Result<ImportedAttachment> import_attachment_file(AppState& state, std::string_view input_path);

// The image-derivative step of an import: for an image, when `enabled` and the environment switch
// allow it, makes or reuses the derivative inline and answers the record as it now stands. A
// failure is logged (WARN "image_optimization.image_optimization_import_failed") and the record
// answered unchanged; never fails.
PortableAttachmentRecord apply_import_image_derivative(bool enabled, const std::filesystem::path& vault,
                                                       const PortableAttachmentRecord& record,
                                                       const std::optional<std::string>& text,
                                                       const std::vector<AttachmentSegment>& segments);

// Fills the reply's optimised-image keys from the record (fill_image_derivative_fields).
void fill_imported_image_fields(const std::filesystem::path& vault, const PortableAttachmentRecord& record,
                                ImportedAttachment& imported);

}  // namespace halvo
