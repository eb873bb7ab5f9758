/*
 * Resolves a run's attachments in two steps, a short database read followed by the slower file
 * work on the rows it returned.
 */
#include "run_start/provider_images.h"

#include "attachments/provider_attachments.h"
#include "state/app_state.h"

namespace halvo {

Result<std::vector<AttachmentRef>> resolve_provider_images(AppState& state, const std::filesystem::path& vault,
                                                           bool image_optimization_enabled, std::string_view provider_kind,
                                                           std::vector<AttachmentRef> attachments) {
    // Leaves before the database is touched, so a run without attachments works even when none is
    // open.
    if (attachments.empty()) return attachments;
    // The read still needs `attachments`, so the list is moved only in the next step.
    auto rows = TRY(state.with_db([&](sqlite3& db) { return read_attachment_rows(db, attachments); }));
    return resolve_provider_images_from_rows(vault, image_optimization_enabled, provider_kind, std::move(attachments),
                                             rows);
}

}  // namespace halvo
