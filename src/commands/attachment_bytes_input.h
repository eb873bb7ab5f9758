// The argument `input` of `import_attachment_bytes`: a name, an optional MIME type and the bytes
// as an array of integers.
//
// A page may send megabytes as such an array. The payload is first read as a stream: its length
// is counted before anything is kept, so an oversized array is refused without building it, and a
// well-formed one goes straight into a byte string. Only a payload that stream read does not
// accept is parsed as a whole, for the shell's own argument error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/result.h"

namespace halvo {

// The most bytes a page may paste; larger files go through a file import.
inline constexpr uint64_t k_max_pasted_bytes = uint64_t(8) << 20;

struct ImportAttachmentBytesInput {
    std::string fileName;
    std::optional<std::string> mimeType;
    std::string bytes;
};

// The file name a paste is imported under: the final component's ASCII letters, digits, '-',
// '.' and '_', every other character a '-', no '.' or '-' at either end; "pasted-file" when
// nothing is left; then ".{ext}" from the MIME type (csv, txt, json, pdf, epub, jpg, png, gif,
// webp, heic, heif; "bin" for any other or none) when it holds no '.'; then cut to fit a file
// name, keeping its extension (shorten_file_name).
std::string pasted_file_name(std::string_view file_name, const std::optional<std::string>& mime);

// The element count of `input.bytes` in a JSON payload (none when the payload holds no such array).
std::optional<uint64_t> pasted_byte_count(std::string_view payload_json);

// The input from a well-formed payload; none for anything the stream read does not accept.
std::optional<ImportAttachmentBytesInput> read_bytes_input_stream(std::string_view payload_json);

// The input from a parsed value, with the record errors ("missing field `bytes`", "invalid type:
// ..., expected u8", ...).
Result<ImportAttachmentBytesInput> bytes_input_from_json(const JsonNode& node);

}  // namespace halvo
