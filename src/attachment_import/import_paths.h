// The small rules of an attachment import: what path a picker's or a drop's text names, which
// MIME type a file name has and whether it may be imported, the attachment id of a file hash, the
// name a stored copy takes, and the kind an imported attachment gets.
//
// Pure functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "attachment_store/extracted_text.h"

namespace halvo {

// The path named by `text`: trimmed (white space, then '"'); a "file://" URL loses its scheme and
// host and is percent-decoded (invalid UTF-8 replaced); any other text is taken as it stands.
std::filesystem::path normalize_import_path(std::string_view text);

// The MIME type of the path's extension (lower-cased): md, txt, csv, json, pdf, epub, jpg/jpeg,
// png, gif, webp, heic/heif; "application/octet-stream" for any other or none.
std::string mime_type_for_path(const std::filesystem::path& path);

// Images, texts, PDF, JSON and EPUB.
bool is_importable_mime(std::string_view mime);

// "att_" and the first 24 characters of the hash.
std::string attachment_id_from_hash(std::string_view file_hash);

// The final component of `path` when it is valid UTF-8, else "file".
std::string import_file_name(const std::filesystem::path& path);

// A stored copy's name part: Unicode letters, digits and '.' kept (ASCII capitals lowered), every
// other character a '-', then runs of '-' collapsed and none at either end. May be empty.
std::string sanitize_asset_name(std::string_view name);

// The extraction's kind; else "image" for an image type; else "document".
std::string source_kind_for_import(std::string_view mime, const std::optional<ExtractedAttachmentText>& extraction);

}  // namespace halvo
