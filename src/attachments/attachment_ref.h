// Attachments as a chat message carries them to an AI run: the page's (or the Telegram bridge's)
// record of each attached file, its optimised image derivative, and the image that will be sent
// to the provider once that is resolved.
//
// Plain values; every function is reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/result.h"

namespace halvo {

// The exact file, MIME type and size that go to the provider for an image attachment. Field
// order is the JSON order.
struct ResolvedProviderImageCandidate {
    uint16_t candidateVersion = 1;
    std::string source;  // "optimized_derivative" or "original_fallback"
    std::string path;
    std::optional<std::string> relativePath;
    std::string mime;
    int64_t bytes = 0;
    std::optional<int64_t> width;
    std::optional<int64_t> height;
    std::string validatedProvider;
    bool validForRequestedProvider = false;
    std::string optimizationStatus;
    std::optional<std::string> fallbackReason;
    bool operator==(const ResolvedProviderImageCandidate&) const = default;
};

// One attached file. Field order is the JSON order; the first five are required when read.
struct AttachmentRef {
    std::string id;
    std::string absolutePath;
    std::string relativePath;
    std::string mimeType;
    std::string originalName;
    std::optional<std::string> extractedText;
    std::optional<std::string> optimizedAbsolutePath;
    std::optional<std::string> optimizedRelativePath;
    std::optional<std::string> optimizedMimeType;
    std::optional<int64_t> optimizedBytes;
    std::optional<int64_t> optimizedWidth;
    std::optional<int64_t> optimizedHeight;
    std::optional<std::string> optimizedHash;
    std::optional<std::string> imageOptimizationStatus;
    std::optional<ResolvedProviderImageCandidate> resolvedProviderImage;
    bool operator==(const AttachmentRef&) const = default;
};

// Reading, for both records: an object with unknown keys ignored and optional keys absent or
// null, or an array of exactly all values in field order. Errors (followed by the value's
// position suffix, empty for values not read from text): "missing field `{key}`", "duplicate
// field `{key}`", "invalid type: {found}, expected {a string | i64 | u16 | a boolean}",
// "invalid value: {found}, expected {i64 | u16}" (a number that is not whole or does not fit),
// "invalid type: {found}, expected struct AttachmentRef" (or ...ResolvedProviderImageCandidate),
// "invalid length {n}, expected struct AttachmentRef with 15 elements" (12 for the candidate).
Result<AttachmentRef> attachment_ref_from_json(const JsonNode& node);
Result<ResolvedProviderImageCandidate> resolved_provider_image_from_json(const JsonNode& node);

// A JSON array of attachment records, in array order; a value that is not an array fails with
// "invalid type: {found}, expected a sequence".
Result<std::vector<AttachmentRef>> attachment_refs_from_value(const JsonNode& node);

// The records with every key present in field order, absent values null.
nlohmann::ordered_json to_json(const ResolvedProviderImageCandidate& candidate);
nlohmann::ordered_json to_json(const AttachmentRef& ref);

}  // namespace halvo
