/*
 * Builds, for each image attachment that has a database row, the candidate file offered to a
 * provider, and confines the paths of the other attachments to the vault. The caller first reads
 * the rows under the database lock with read_attachment_rows, then passes them by position to
 * resolve_provider_images_from_rows, which takes no database lock. There an image goes from row to
 * store record, then optionally through derivative creation, and ends as a candidate built from
 * either the derivative or the original. The paths kept pass through path_inside_vault or are
 * filled from the store record. No state is shared between calls, but two environment switches
 * influence the outcome.
 */
#include "attachments/provider_attachments.h"

#include <cstdlib>
#include <system_error>

#include "attachment_store/portable_store.h"
#include "core/text_trim.h"
#include "core/utf8.h"
#include "dev_log/dev_log.h"
#include "image_optimization/derivative_fields.h"
#include "image_optimization/derivative_upkeep.h"
#include "image_optimization/provider_image_rules.h"

namespace halvo {

namespace fs = std::filesystem;

void apply_image_derivative(AttachmentRef& attachment, const std::filesystem::path& vault,
                            const PortableAttachmentRecord& record) {
    fill_image_derivative_fields(attachment, vault, record);
}

namespace {

constexpr const char* k_target = "image_optimization";

// Follows links in the part of the path that exists and normalises the rest as text, so a file not
// yet written can still be compared. If the file system reports an error, the path is normalised
// purely as text, without following links.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : out;
}

std::optional<std::string> kept_inside(const fs::path& vault, const std::optional<std::string>& path) {
    if (!path || !path_inside_vault(vault, *path)) return std::nullopt;
    return path;
}

// The original's path as the vault holds it: the vault joined with the vault-relative path, kept
// only while it stays inside the vault once links are followed.
std::string confined_file(const fs::path& vault, const std::string& relative) {
    // Joining an absolute `relative` replaces the vault entirely, so "/etc/x" stays "/etc/x" and
    // the check below turns it into "". The check is made on the converted string, the same one
    // that is returned.
    std::string absolute = lossy_utf8((vault / relative).native());
    return path_inside_vault(vault, absolute) ? absolute : std::string();
}

// The size on disk wins over a recorded one; `fallback` answers for an empty path or a file whose
// size can't be read.
int64_t file_bytes(const std::string& path, int64_t fallback) {
    if (path.empty()) return fallback;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? fallback : static_cast<int64_t>(size);
}

// Both sides or neither: an empty path or an unreadable header gives two empty values, which
// callers take as unknown dimensions.
std::pair<std::optional<int64_t>, std::optional<int64_t>> header_sides(const std::string& path) {
    if (path.empty()) return {};
    auto sides = read_image_dimensions(path);
    if (!sides.ok()) return {};
    return {sides->first, sides->second};
}

// Needs optimizedAbsolutePath and optimizedMimeType to be set, as both are dereferenced unchecked;
// the caller tests them before choosing this function.
ResolvedProviderImageCandidate derivative_candidate(const AttachmentRef& a, std::string_view provider) {
    ResolvedProviderImageCandidate c;
    c.source = "optimized_derivative";
    c.path = *a.optimizedAbsolutePath;
    c.relativePath = a.optimizedRelativePath;
    c.mime = ascii_lower(*a.optimizedMimeType);
    c.bytes = file_bytes(c.path, a.optimizedBytes.value_or(0));
    // Recorded dimensions count only as a positive pair. With a width of 800 and a height of 0,
    // the file's header is read instead, and if that fails too the recorded values are passed on
    // as they stand.
    if (a.optimizedWidth && a.optimizedHeight && *a.optimizedWidth > 0 && *a.optimizedHeight > 0) {
        c.width = a.optimizedWidth;
        c.height = a.optimizedHeight;
    } else if (auto [w, h] = header_sides(c.path); w && h) {
        c.width = w;
        c.height = h;
    } else {
        c.width = a.optimizedWidth;
        c.height = a.optimizedHeight;
    }
    // An empty result means the provider accepts the file. A refused derivative remains the
    // candidate, marked invalid with the reason; the original is not tried in its place.
    c.fallbackReason = check_original_image_for_provider(provider, c.mime, c.bytes, c.width, c.height);
    c.validForRequestedProvider = !c.fallbackReason;
    c.optimizationStatus = a.imageOptimizationStatus.value_or("ready");
    return c;
}

ResolvedProviderImageCandidate original_candidate(const AttachmentRef& a, std::string_view provider, bool optimizing) {
    ResolvedProviderImageCandidate c;
    c.source = "original_fallback";
    c.path = a.absolutePath;
    c.relativePath = a.relativePath;
    c.mime = ascii_lower(a.mimeType);
    c.bytes = file_bytes(c.path, 0);
    // The header is read just for types the provider takes natively; for others the dimensions are
    // left unset, and the check below receives them that way.
    if (is_provider_native_image(provider, c.mime)) std::tie(c.width, c.height) = header_sides(c.path);
    c.optimizationStatus = a.imageOptimizationStatus.value_or(is_heic_mime(c.mime) ? "missing" : "original_fallback");
    // While optimising, this function is reached when the derivative's path or MIME type is
    // missing. A path without a type therefore reports "optimized_candidate_invalid", and no path
    // at all "optimized_candidate_missing".
    if (optimizing) {
        c.fallbackReason = a.optimizedAbsolutePath ? "optimized_candidate_invalid" : "optimized_candidate_missing";
    } else {
        c.optimizationStatus = "optimizer_unavailable";
        c.fallbackReason = "optimization_disabled";
    }
    // Strict mode makes even an acceptable original invalid. The order of the assignments sets
    // which reason survives: a refusal by the provider check replaces the strict reason, which in
    // turn replaces the one chosen above.
    const bool strict = strict_optimized_images_by_env();
    if (strict) c.fallbackReason = "strict_optimized_required";
    if (auto reason = check_original_image_for_provider(provider, c.mime, c.bytes, c.width, c.height)) {
        c.validForRequestedProvider = false;
        c.fallbackReason = std::move(reason);
    } else {
        c.validForRequestedProvider = !strict;
    }
    return c;
}

// The attachment's store record, written from its row when the store has none yet.
Result<LoadedPortableAttachment> store_record_of(const fs::path& vault, const AttachmentRow& row) {
    auto loaded = load_portable_attachment_record(vault, row.file_hash);
    if (!loaded.ok()) return Error(loaded.error().message());
    if (loaded.value()) return std::move(*loaded.value());
    auto written = write_portable_attachment(vault, portable_record_from_row(row), row.extracted_text, {});
    if (!written.ok()) return Error(written.error().message());
    return LoadedPortableAttachment{std::move(written).release_value(), row.extracted_text, {}};
}

}  // namespace

bool path_inside_vault(const fs::path& vault, std::string_view path) {
    fs::path candidate(path);
    if (path.empty() || !candidate.is_absolute()) return false;
    // Both sides are resolved the same way, so a vault reached through a link still matches its
    // own files.
    fs::path base = resolved(vault);
    fs::path target = resolved(candidate);
    // For the vault "/v", "/v/a/b.png" gives "a/b.png" and is inside, "/v" gives "." and is
    // refused, and "/w/x" gives "../w/x" and is refused. Comparing the whole first component, not
    // its leading characters, keeps a file named "..notes" inside.
    auto rel = target.lexically_relative(base);
    if (rel.empty() || rel == ".") return false;
    return *rel.begin() != "..";
}

bool strict_optimized_images_by_env() {
    const char* raw = std::getenv("HALVO_REQUIRE_OPTIMIZED_IMAGES");
    // An unset variable or one that is not valid UTF-8 counts as off. The variable is read anew on
    // each call.
    if (!raw || !is_valid_utf8(raw)) return false;
    const std::string value = ascii_lower(trim_white_space(raw));
    return value == "1" || value == "on" || value == "yes" || value == "true";
}

Result<std::vector<std::optional<AttachmentRow>>> read_attachment_rows(sqlite3& db,
                                                                       const std::vector<AttachmentRef>& attachments) {
    std::vector<std::optional<AttachmentRow>> rows;
    rows.reserve(attachments.size());
    for (const auto& attachment : attachments) {
        auto row = get_attachment_row(db, attachment.id);
        if (!row.ok()) return Error(row.error().message());
        // An attachment without a row still takes a slot, because the rows are later matched to
        // the attachments by index.
        rows.push_back(std::move(row).release_value());
    }
    return rows;
}

Result<std::vector<AttachmentRef>> resolve_provider_images_from_rows(
    const fs::path& vault, bool image_optimization_enabled, std::string_view provider_kind,
    std::vector<AttachmentRef> attachments, const std::vector<std::optional<AttachmentRow>>& rows) {
    const bool optimizing = image_optimization_enabled && image_optimization_enabled_by_env();
    for (size_t i = 0; i < attachments.size(); ++i) {
        auto& attachment = attachments[i];
        // A list of rows shorter than the attachments reads as "no row" for the remainder. The
        // conditional yields a temporary, which lives as long as this reference does.
        const auto& row = i < rows.size() ? rows[i] : std::nullopt;
        const bool image = attachment.mimeType.starts_with("image/");
        // A candidate is only ever this function's own: one sent by the page is dropped.
        attachment.resolvedProviderImage.reset();
        if (!row) {
            // No row: nothing vouches for the page's paths beyond lying inside the vault.
            if (!path_inside_vault(vault, attachment.absolutePath)) attachment.absolutePath.clear();
            attachment.optimizedAbsolutePath = kept_inside(vault, attachment.optimizedAbsolutePath);
            continue;
        }
        // Files other than images take their path straight from the row; no store record is read
        // or written for them.
        if (!image) {
            attachment.relativePath = row->file_path;
            attachment.absolutePath = confined_file(vault, row->file_path);
            attachment.optimizedAbsolutePath = kept_inside(vault, attachment.optimizedAbsolutePath);
            continue;
        }
        // A store failure on one image ends the whole call with its error, so the caller gets no
        // partial list.
        auto loaded = TRY(store_record_of(vault, *row));
        attachment.relativePath = loaded.record.relativePath;
        attachment.absolutePath = confined_file(vault, loaded.record.relativePath);
        // Only the store names a derivative file.
        attachment.optimizedAbsolutePath.reset();
        attachment.optimizedRelativePath.reset();
        // Starts as the stored record and is replaced only when optimisation succeeds, so a failed
        // run still leaves valid fields to copy and log.
        PortableAttachmentRecord record = loaded.record;
        if (optimizing) {
            auto ensured = ensure_image_derivative(vault, loaded.record, loaded.text, loaded.segments,
                                                   ImageOptimizationMode::Worker);
            if (ensured.ok()) {
                record = std::move(ensured).release_value();
            } else {
                dev_log_write(LogLevel::Warn, k_target, "image_optimization_dispatch_failed",
                              {log_field_str("source_hash", record.fileHash), log_field_str("attachment_id", attachment.id),
                               log_field_str("mime_type", record.mimeType), log_field_str("error", ensured.error().message())});
            }
        }
        apply_image_derivative(attachment, vault, record);
        // derivative_candidate relies on this test for both the path and the type. With optimising
        // off, the original is offered even if the record names a derivative.
        auto candidate = optimizing && attachment.optimizedAbsolutePath && attachment.optimizedMimeType
                             ? derivative_candidate(attachment, provider_kind)
                             : original_candidate(attachment, provider_kind, optimizing);
        candidate.candidateVersion = 1;
        candidate.validatedProvider = std::string(provider_kind);
        dev_log_write(LogLevel::Info, k_target, "provider_image_resolved",
                      {log_field_str("attachment_id", attachment.id), log_field_str("candidate_version", "1"),
                       log_field_str("validated_provider", candidate.validatedProvider),
                       log_field_str("original_mime", attachment.mimeType), log_field_str("resolved_mime", candidate.mime),
                       log_field_int("resolved_bytes", candidate.bytes), log_field_str("source", candidate.source),
                       log_field_bool("valid_for_requested_provider", candidate.validForRequestedProvider),
                       log_field_str("optimization_status", candidate.optimizationStatus),
                       log_field_str("fallback_reason", candidate.fallbackReason.value_or(""))});
        // Moved last, because the log call above still reads the candidate's fields.
        attachment.resolvedProviderImage = std::move(candidate);
    }
    return attachments;
}

}  // namespace halvo
