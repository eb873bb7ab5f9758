// The records of the portable attachment store: what each file under "_halvo/attachments/" holds,
// how it is written (two-space JSON in declared key order, no trailing newline) and how it is read
// back strictly.
//
// A record names its store files only by their canonical paths, formatted from its `fileHash`
// (64 lowercase hex digits), and its original under "assets/". A record that names anything else is
// refused when read, so a record arriving in a shared vault cannot point the store at other files.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halvo {

constexpr uint32_t k_portable_schema_version = 4;

struct AttachmentSourceMetadata {
    std::optional<std::string> title;
    std::optional<std::string> author;
    std::optional<std::string> language;
    bool operator==(const AttachmentSourceMetadata&) const = default;
};

struct PortableImageDerivativeRecord {
    std::string profileId;
    uint32_t optimizerVersion = 0;
    uint32_t generationVersion = 0;
    std::optional<std::string> derivativeRelativePath;
    std::optional<std::string> optimizedMimeType;
    std::optional<uint64_t> optimizedBytes;
    std::optional<uint64_t> optimizedWidth;
    std::optional<uint64_t> optimizedHeight;
    std::optional<std::string> optimizedHash;
    std::string sourceHash;
    std::optional<std::string> status;
    std::optional<std::string> errorMessage;
    std::optional<std::string> createdAt;
    bool operator==(const PortableImageDerivativeRecord&) const = default;
};

struct AttachmentSegment {
    uint64_t ordinal = 0;
    std::string label;
    std::string locator;
    std::string content;
    bool operator==(const AttachmentSegment&) const = default;
};

struct PortableAttachmentRecord {
    uint32_t schemaVersion = k_portable_schema_version;
    std::string id;
    std::string fileHash;
    std::string relativePath;
    std::string originalName;
    std::string mimeType;
    uint64_t fileSize = 0;
    std::string createdAt;
    std::optional<std::string> textPath;
    std::string textSource = "none";
    std::string sourceKind = "document";
    std::optional<AttachmentSourceMetadata> sourceMetadata;
    std::optional<std::string> segmentsPath;
    std::optional<std::string> extractionsPath;
    std::optional<std::string> pageId;
    std::vector<std::string> linkedNotePaths;
    std::vector<PortableImageDerivativeRecord> imageDerivatives;
    bool operator==(const PortableAttachmentRecord&) const = default;
};

struct LoadedPortableAttachment {
    PortableAttachmentRecord record;
    std::optional<std::string> text;  // trimmed; absent when no text file is named or it is blank
    std::vector<AttachmentSegment> segments;
};

// True for 64 lowercase hexadecimal digits, the only form a file hash takes.
bool is_file_hash(std::string_view text);

// Vault-relative store paths of a hash: "_halvo/attachments/{hash}.txt", ".segments.json",
// ".extractions.json", and a derivative's "_halvo/attachments/derivatives/{hash}/{profile}.{ext}".
std::string portable_text_relative_path(std::string_view file_hash);
std::string portable_segments_relative_path(std::string_view file_hash);
std::string portable_extractions_relative_path(std::string_view file_hash);
// True when `path` is the canonical derivative path of that hash and profile, with a plain
// alphanumeric extension.
bool is_canonical_derivative_path(std::string_view path, std::string_view file_hash, std::string_view profile_id);

// True for a relative "/"-separated path under "assets/" with no empty, "." or ".." component.
bool is_vault_asset_path(std::string_view path);

// "none" without text; with text "pdf_text" for exactly "application/pdf", "epub_text" for exactly
// "application/epub+zip", else "manual".
std::string text_source_for_mime(std::string_view mime_type, bool has_text);

// Backslashes to "/", trimmed, leading "./" removed; kept when ending in ".md" and not under
// "_halvo/"; sorted byte-wise, duplicates removed.
std::vector<std::string> normalize_linked_note_paths(const std::vector<std::string>& paths);

// Serialisations in the store's JSON style.
std::string write_portable_record_json(const PortableAttachmentRecord& record);
std::string write_portable_segments_json(const std::vector<AttachmentSegment>& segments);

// Strict readers. Errors (the wording of generic parse errors is ours): "missing field `{}`",
// "duplicate field `{}`", "invalid type: {found}, expected {what}" for a wrong JSON type or a
// number out of range, JSON syntax errors, and for a record whose paths are not canonical:
// "invalid fileHash", "`{key}` is not the store's path for this hash", "invalid relativePath".
// The record is returned normalised: schema version 0 read as 4, backslashes turned to "/" in its
// paths, blank `textSource` "none", blank `sourceKind` "document", links normalised. A derivative
// whose path is not canonical is dropped.
Result<PortableAttachmentRecord> parse_portable_record_json(std::string_view text);
Result<std::vector<AttachmentSegment>> parse_portable_segments_json(std::string_view text);

}  // namespace halvo
