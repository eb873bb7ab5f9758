// The image step of an import, apart from the pipeline so the optimiser stays one include away.
#include "attachment_import/attachment_import.h"

#include "dev_log/dev_log.h"
#include "image_optimization/derivative_fields.h"
#include "image_optimization/derivative_upkeep.h"
#include "image_optimization/image_optimizer.h"

namespace halvo {

namespace fs = std::filesystem;

// Tries to give an image its derivative and answers the record the import should go on with. That
// is either what ensure_image_derivative returns or a copy of the given record, so the caller has
// no error to handle from this step.
PortableAttachmentRecord apply_import_image_derivative(bool enabled, const fs::path& vault,
                                                       const PortableAttachmentRecord& record,
                                                       const std::optional<std::string>& text,
                                                       const std::vector<AttachmentSegment>& segments) {
    // Both switches must be on; the argument is tested first, so the environment setting is not
    // consulted when the caller has turned the step off.
    if (!enabled || !image_optimization_enabled_by_env()) return record;
    auto ensured = ensure_image_derivative(vault, record, text, segments, ImageOptimizationMode::Inline);
    if (ensured.ok()) return ensured.release_value();
    // A failed derivative costs only a log entry, whose source hash tells which attachment it
    // concerns.
    dev_log_write(LogLevel::Warn, "image_optimization", "image_optimization_import_failed",
                  {log_field_str("source_hash", record.fileHash), log_field_str("relative_path", record.relativePath),
                   log_field_str("mime_type", record.mimeType), log_field_str("error", ensured.error().to_string())});
    return record;
}

void fill_imported_image_fields(const fs::path& vault, const PortableAttachmentRecord& record,
                                ImportedAttachment& imported) {
    fill_image_derivative_fields(imported, vault, record);
}

}  // namespace halvo
