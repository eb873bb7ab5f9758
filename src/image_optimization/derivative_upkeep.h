// Keeps each image attachment's "universal-v1" derivative and its bookkeeping in the portable
// record up to date: reuses a derivative that still verifies, otherwise has one made by the
// optimiser or records why none could be made. Every outcome other than reuse is written to the
// store, so the vault says what happened to each image.
//
// The callers decide whether optimisation is on; nothing here reads the switches.
//
// Threads: any. Every write goes through update_portable_attachment, which takes the attachment's
// per-hash lock, reads the record as it is now and replaces only its "universal-v1" entry: a
// timed-out job and its caller both write safely, and links or extractions written meanwhile are
// kept. So none of these may be called while holding that hash's PortableAttachmentLock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachment_store/portable_records.h"
#include "core/result.h"
#include "image_optimization/derivative_generation.h"
#include "image_optimization/image_optimizer.h"

namespace halvo {

inline constexpr uint32_t k_optimizer_version = 5;
inline constexpr uint32_t k_generation_version = 1;

// Statuses of a "universal-v1" entry.
inline constexpr const char* k_derivative_ready = "ready";
inline constexpr const char* k_derivative_generation_failed = "generation_failed";
inline constexpr const char* k_derivative_optimizer_unavailable = "optimizer_unavailable";
inline constexpr const char* k_derivative_heic_unavailable = "heic_decode_unavailable";
inline constexpr const char* k_derivative_original_missing = "original_missing";
inline constexpr const char* k_derivative_optimizer_busy = "optimizer_busy";
inline constexpr const char* k_derivative_timeout = "timeout";
inline constexpr const char* k_derivative_worker_disconnected = "worker_disconnected";

// True for the optimisable types after ASCII lower-casing: jpeg, png, gif, webp, heic, heif.
bool is_optimizable_image_mime(std::string_view mime_type);

// The first entry that is "universal-v1" at versions 5 and 1, "ready", names the canonical
// derivative path of the record's hash with a MIME type, holds 1..1048576 bytes and sides of at
// most 1800, and was made from the record's current `fileHash`. The file is not looked at.
std::optional<PortableImageDerivativeRecord> find_reusable_image_derivative(const PortableAttachmentRecord& record);

// The record with its "universal-v1" entries replaced by one ready entry for `generated`, appended.
PortableAttachmentRecord with_ready_image_derivative(const PortableAttachmentRecord& record,
                                                     const GeneratedImageDerivative& generated);

// Replaces the "universal-v1" entry of the stored record (or of `record`, with `text` and
// `segments`, when the store has none yet) by a failure entry and writes it. Returns the record
// as written, or the store's error.
Result<PortableAttachmentRecord> record_image_derivative_failure(const std::filesystem::path& vault,
                                                                 const PortableAttachmentRecord& record,
                                                                 const std::optional<std::string>& text,
                                                                 const std::vector<AttachmentSegment>& segments,
                                                                 std::string_view status, std::string_view message);

// The job body the optimiser runs: generates, logs "image_optimized" or "image_optimization_failed",
// and records "ready" or "generation_failed". Returns the record as written or the store's error.
Result<PortableAttachmentRecord> run_image_derivative_job(const ImageDerivativeJob& job);

// The record as it now stands: unchanged for a type that is not optimisable or a derivative that
// verifies on disk (size and SHA-256; logged "image_optimization_reused"); otherwise as written
// after generation or after a recorded failure. Inline: the optimiser's busy error is returned and
// nothing is written. Worker: busy, time-out and a lost worker become recorded statuses. Errors:
// the store's (and, inline, the busy error).
Result<PortableAttachmentRecord> ensure_image_derivative(const std::filesystem::path& vault,
                                                         const PortableAttachmentRecord& record,
                                                         const std::optional<std::string>& text,
                                                         const std::vector<AttachmentSegment>& segments,
                                                         ImageOptimizationMode mode);

}  // namespace halvo
