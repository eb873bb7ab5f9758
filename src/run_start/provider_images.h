// The attachments of a run as the sidecar may read them: paths from the attachments' own rows and
// store records, and each image's provider-ready file (attachments/provider_attachments.h).
//
// The database lock is held only while the rows are read; the store and image work (up to 4
// seconds per image waiting for the optimiser) runs after it is released, so other commands are
// not held up.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "attachments/attachment_ref.h"
#include "core/result.h"

namespace halvo {

struct AppState;

// The rows under the database lock, released before the rest (resolve_provider_images_from_rows).
// An empty list is returned as it is. Errors: "database not initialized", the database's, the
// store's.
Result<std::vector<AttachmentRef>> resolve_provider_images(AppState& state, const std::filesystem::path& vault,
                                                           bool image_optimization_enabled, std::string_view provider_kind,
                                                           std::vector<AttachmentRef> attachments);

}  // namespace halvo
