/*
 * Decides what becomes of one image attachment's derivative: an entry that still matches its file
 * on disk is kept, and anything else leads to a new derivative or a recorded reason for having
 * none. ensure_image_derivative is the way in and works from cheap checks to costly ones: type,
 * existing entry, optimiser abilities, original file, then the job. The optimiser calls back into
 * run_image_derivative_job, inline or on a worker thread, and that function generates and records
 * the outcome itself. Successes and failures both end in write_entry, so a caller and a late
 * worker can update the same attachment in either order.
 */
#include "image_optimization/derivative_upkeep.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "attachment_store/portable_store.h"
#include "core/time_format.h"
#include "dev_log/dev_log.h"
#include "image_optimization/provider_image_rules.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_target = "image_optimization";



// Stamps the fields that successes and failures share. The hash and the two versions written here
// are what find_reusable_image_derivative later compares, so raising either version constant makes
// every older entry unusable and leads to a new derivative.
PortableImageDerivativeRecord new_entry(const PortableAttachmentRecord& record, std::string_view status) {
    PortableImageDerivativeRecord entry;
    entry.profileId = std::string(k_universal_profile);
    entry.optimizerVersion = k_optimizer_version;
    entry.generationVersion = k_generation_version;
    entry.sourceHash = record.fileHash;
    entry.status = std::string(status);
    entry.createdAt = format_rfc3339(std::chrono::system_clock::now());
    return entry;
}

// Works on its own copy of the record. Erasing before appending leaves exactly one entry for this
// profile even if there were duplicates, keeps other profiles' entries, and puts the new one last,
// which run_image_derivative_job relies on.
PortableAttachmentRecord with_entry(PortableAttachmentRecord record, PortableImageDerivativeRecord entry) {
    std::erase_if(record.imageDerivatives,
                  [](const PortableImageDerivativeRecord& e) { return e.profileId == k_universal_profile; });
    record.imageDerivatives.push_back(std::move(entry));
    return record;
}

// Writes `entry` into the attachment as the store holds it now, under the hash's lock.
Result<PortableAttachmentRecord> write_entry(const fs::path& vault, const PortableAttachmentRecord& record,
                                             const std::optional<std::string>& text,
                                             const std::vector<AttachmentSegment>& segments,
                                             const PortableImageDerivativeRecord& entry) {
    // The callback builds the complete new content from what the store loaded, so the decision
    // between stored and passed data is made inside the update and not from a snapshot taken
    // before the job ran.
    auto written = TRY(update_portable_attachment(
        vault, record.fileHash,
        [&](std::optional<LoadedPortableAttachment> current) -> Result<std::optional<PortableAttachmentContent>> {
            PortableAttachmentContent content;
            // The stored record, text and segments win over the arguments, which may be seconds
            // old by the time a job ends. Using the arguments here would undo changes made to the
            // attachment in the meantime.
            if (current) {
                content = {with_entry(std::move(current->record), entry), std::move(current->text),
                           std::move(current->segments)};
            } else {
                // Nothing is stored yet, so the caller's record, text and segments become the
                // first version, with the entry already in it.
                content = {with_entry(record, entry), text, segments};
            }
            return std::optional<PortableAttachmentContent>(std::move(content));
        }));
    // The update can succeed and still hand back no attachment. That becomes an error here,
    // because callers are promised a record.
    if (!written) return Error("attachment record was not written");
    return std::move(*written);
}

// Uses the steady clock, so a change of the system time during a job cannot distort the logged
// duration.
int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Percentage saved, for the log only. 250000 bytes from 1000000 gives 25, so 75 is returned. The
// division drops the fraction, so 999 from 1000 gives 99 and a result of 1. A derivative larger
// than its original, such as 1500 from 1000, gives 150 and is reported as 0, as is an original
// size of zero or less.
int64_t reduction_percent(int64_t original_bytes, uint64_t optimized_bytes) {
    if (original_bytes <= 0) return 0;
    int64_t r = static_cast<int64_t>(optimized_bytes) * 100 / original_bytes;
    if (r < 0) r = 0;
    return r > 100 ? 0 : 100 - r;
}

}  // namespace

// The whole string has to match once lower-cased: "IMAGE/PNG" passes, while "image/png; q=1" or
// "image/jpg" does not.
bool is_optimizable_image_mime(std::string_view mime_type) {
    const auto lower = ascii_lower(mime_type);
    return lower == "image/jpeg" || lower == "image/png" || lower == "image/gif" || lower == "image/webp" ||
           lower == "image/heic" || lower == "image/heif";
}

// Judges the entry by its fields alone; ensure_image_derivative checks the file afterwards. A
// failed test moves on to the next entry, so a stale entry does not hide a good one behind it.
std::optional<PortableImageDerivativeRecord> find_reusable_image_derivative(const PortableAttachmentRecord& record) {
    for (const auto& entry : record.imageDerivatives) {
        if (entry.profileId != k_universal_profile || entry.optimizerVersion != k_optimizer_version ||
            entry.generationVersion != k_generation_version)
            continue;
        if (entry.status != std::optional<std::string>(k_derivative_ready)) continue;
        if (!entry.derivativeRelativePath || !entry.optimizedMimeType) continue;
        // The path comes from stored data and is later joined to the vault folder, so it has to be
        // the one that belongs to this hash and profile before anything opens it.
        if (!is_canonical_derivative_path(*entry.derivativeRelativePath, record.fileHash, k_universal_profile)) continue;
        if (!entry.optimizedBytes || *entry.optimizedBytes < 1 || *entry.optimizedBytes > k_derivative_byte_limit)
            continue;
        // Both limits are inclusive: a side of 1800 passes and 1801 does not. A missing width or
        // height also rules the entry out.
        if (!entry.optimizedWidth || !entry.optimizedHeight || *entry.optimizedWidth > 1800 ||
            *entry.optimizedHeight > 1800)
            continue;
        if (entry.sourceHash != record.fileHash) continue;
        return entry;
    }
    return std::nullopt;
}

PortableAttachmentRecord with_ready_image_derivative(const PortableAttachmentRecord& record,
                                                     const GeneratedImageDerivative& generated) {
    // Takes its hash from the record and everything about the file from the generator, filling the
    // fields the reuse test requires. The result is only built here; storing it is left to the
    // caller.
    auto entry = new_entry(record, k_derivative_ready);
    entry.derivativeRelativePath = generated.relative_path;
    entry.optimizedMimeType = generated.mime_type;
    entry.optimizedBytes = generated.bytes;
    entry.optimizedWidth = static_cast<uint64_t>(generated.width);
    entry.optimizedHeight = static_cast<uint64_t>(generated.height);
    entry.optimizedHash = generated.hash;
    return with_entry(record, std::move(entry));
}

// The entry has no derivative path, so the reuse test passes over it and the next call to
// ensure_image_derivative tries again. It also takes the place of an earlier ready entry for the
// profile.
Result<PortableAttachmentRecord> record_image_derivative_failure(const fs::path& vault,
                                                                 const PortableAttachmentRecord& record,
                                                                 const std::optional<std::string>& text,
                                                                 const std::vector<AttachmentSegment>& segments,
                                                                 std::string_view status, std::string_view message) {
    auto entry = new_entry(record, status);
    entry.errorMessage = std::string(message);
    return write_entry(vault, record, text, segments, entry);
}

Result<PortableAttachmentRecord> run_image_derivative_job(const ImageDerivativeJob& job) {
    // Runs before the clock starts, so time spent in a test hook does not count towards the logged
    // duration.
    detail::before_image_job(job);
    const auto start = std::chrono::steady_clock::now();
    DerivativeLimits limits;
    // The default limits stand unless a test has set a time budget.
    if (auto budget = detail::derivative_time_budget_seam()) limits.time_budget = *budget;
    auto generated = generate_image_derivative(job.vault, job.record, job.original_path, limits);
    const int64_t duration = elapsed_ms(start);
    if (!generated.ok()) {
        const std::string message = generated.error().to_string();
        dev_log_write(LogLevel::Warn, k_target, "image_optimization_failed",
                      {log_field_str("source_hash", job.record.fileHash), log_field_str("profile", k_universal_profile),
                       log_field_str("reason", k_derivative_generation_failed), log_field_str("error", message),
                       log_field_int("duration_ms", duration)});
        // A failed generation is not an error to the caller: the result is the record carrying the
        // failure entry. Only a failed write comes back as an error.
        return record_image_derivative_failure(job.vault, job.record, job.text, job.segments,
                                               k_derivative_generation_failed, message);
    }
    const auto& made = generated.value();
    dev_log_write(LogLevel::Info, k_target, "image_optimized",
                  {log_field_str("source_hash", job.record.fileHash), log_field_str("profile", k_universal_profile),
                   log_field_u32("optimizer_version", k_optimizer_version),
                   log_field_int("original_bytes", made.original_bytes), log_field_uint("optimized_bytes", made.bytes),
                   log_field_uint("target_size_soft", 358400), log_field_uint("target_size_hard", k_derivative_byte_limit),
                   log_field_int("reduction_percent", reduction_percent(made.original_bytes, made.bytes)),
                   log_field_owned("original_dimensions", fmt::format("{}x{}", made.original_width, made.original_height)),
                   log_field_owned("optimized_dimensions", fmt::format("{}x{}", made.width, made.height)),
                   log_field_str("optimized_mime_type", made.mime_type), log_field_int("duration_ms", duration)});
    // Built from the job's own copy of the record, of which only the last entry is used.
    // write_entry then places that entry in the record as stored now, so the older copy never
    // overwrites newer data.
    auto ready = with_ready_image_derivative(job.record, made);
    return write_entry(job.vault, job.record, job.text, job.segments, ready.imageDerivatives.back());
}

Result<PortableAttachmentRecord> ensure_image_derivative(const fs::path& vault, const PortableAttachmentRecord& record,
                                                         const std::optional<std::string>& text,
                                                         const std::vector<AttachmentSegment>& segments,
                                                         ImageOptimizationMode mode) {
    // Other types are returned as they came and get no entry, not even a failure.
    if (!is_optimizable_image_mime(record.mimeType)) return record;

    if (auto entry = find_reusable_image_derivative(record)) {
        const fs::path file = vault / *entry->derivativeRelativePath;
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        // Size is compared first because it costs one file system query, while the hash reads the
        // whole file. The error code is tested before the size, whose value means nothing after a
        // failure. An entry without a stored hash cannot be verified and is not reused.
        if (!ec && size >= 1 && size <= k_derivative_byte_limit && size == entry->optimizedBytes && entry->optimizedHash) {
            auto hash = sha256_file_hex(file);
            // A mismatch or a failed read is not reported; control falls through and the
            // derivative is made again.
            if (hash.ok() && hash.value() == *entry->optimizedHash) {
                dev_log_write(LogLevel::Info, k_target, "image_optimization_reused",
                              {log_field_str("source_hash", record.fileHash), log_field_str("profile", k_universal_profile),
                               log_field_u32("optimizer_version", k_optimizer_version),
                               log_field_str("derivative_relative_path", *entry->derivativeRelativePath),
                               log_field_uint("optimized_bytes", entry->optimizedBytes.value_or(0)),
                               log_field_str("optimized_mime_type", entry->optimizedMimeType.value_or(""))});
                return record;
            }
        }
    }

    const auto caps = image_optimizer_capabilities();
    // The second argument tells the two uses apart: false when the optimiser as a whole is out,
    // true when only HEIC decoding is missing.
    auto log_unavailable = [&](std::string_view reason, bool available) {
        dev_log_write(LogLevel::Warn, k_target, "image_optimization_unavailable",
                      {log_field_str("source_hash", record.fileHash), log_field_str("relative_path", record.relativePath),
                       log_field_str("mime_type", record.mimeType), log_field_str("degraded_reason", reason),
                       log_field_bool("webp_encode", caps.webp_encode), log_field_bool("heic_decode", caps.heic_decode),
                       log_field_bool("optimizer_available", available),
                       log_field_str("webp_encode_error", caps.webp_encode_error.value_or("")),
                       log_field_str("heic_decode_error", caps.heic_decode_error.value_or(""))});
    };
    // Tested before the HEIC case because it affects every type, so a HEIC image on a machine
    // without an optimiser is recorded under the general reason.
    if (!caps.optimizer_available) {
        log_unavailable(caps.degraded_reason.value_or(""), false);
        return record_image_derivative_failure(vault, record, text, segments, k_derivative_optimizer_unavailable,
                                               caps.degraded_reason.value_or("optimizer unavailable"));
    }
    // Stops only HEIC and HEIF images; a JPEG or PNG goes on even though this decoder is missing.
    if (is_heic_mime(record.mimeType) && !caps.heic_decode) {
        log_unavailable("heic_decode_unavailable", true);
        return record_image_derivative_failure(vault, record, text, segments, k_derivative_heic_unavailable,
                                               "libvips HEIC/HEIF decode capability unavailable");
    }
    const fs::path original = vault / record.relativePath;
    std::error_code ec;
    const auto original_status = fs::status(original, ec);
    // A path that is not a vault asset path gets the same status as an absent file, so no job is
    // ever started for it.
    if (ec || !fs::exists(original_status) || !is_vault_asset_path(record.relativePath))
        return record_image_derivative_failure(vault, record, text, segments, k_derivative_original_missing,
                                               "original asset is missing");

    ImageDerivativeJob job{vault, record, original, text, segments};
    // The busy error passes straight to the caller here, with no entry written, unlike the worker
    // route below.
    if (mode == ImageOptimizationMode::Inline) return run_image_derivative_inline(job);

    auto outcome = dispatch_image_derivative_job(std::move(job));
    switch (outcome.kind) {
    case DispatchOutcome::Kind::Finished:
        // The job has already written its entry, so nothing more is recorded. The result may
        // itself be the store's error and is passed on as it is.
        return std::move(*outcome.result);
    case DispatchOutcome::Kind::Busy:
        return record_image_derivative_failure(vault, record, text, segments, k_derivative_optimizer_busy,
                                               k_optimizer_busy_error);
    case DispatchOutcome::Kind::TimedOut:
        // Giving up the wait does not stop the worker. It may still finish and write its own
        // entry, which then replaces this time-out entry.
        dev_log_write(LogLevel::Warn, k_target, "image_optimization_timeout",
                      {log_field_str("source_hash", record.fileHash), log_field_str("profile", k_universal_profile),
                       log_field_int("timeout_ms", 4000)});
        return record_image_derivative_failure(vault, record, text, segments, k_derivative_timeout,
                                               "image optimization timed out before provider dispatch");
    case DispatchOutcome::Kind::Disconnected:
        // Leaves the switch for the return below, which records a worker that ended without a
        // result or could not be started.
        break;
    }
    return record_image_derivative_failure(vault, record, text, segments, k_derivative_worker_disconnected,
                                           "image optimization worker disconnected");
}

}  // namespace halvo
