// The attachments of a run as the sidecar may read them: every file path confined to the vault,
// and each image's provider-ready file resolved.
//
// The caller holds the database lock.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "attachments/attachment_ref.h"
#include "core/result.h"

struct sqlite3;

namespace halvo {

// True when `path` is absolute and, with symbolic links of its existing part resolved, lies inside
// the vault folder (the vault itself excluded).
bool path_inside_vault(const std::filesystem::path& vault, std::string_view path);

// The paths of the page's attachment records are outside input, and the sidecar reads and
// uploads the files they name. An attachment with a row in `attachments` takes its file from that
// row (the vault-relative path joined to the vault); any other keeps a path only when it lies
// inside the vault ("" for the original, none for the derivative otherwise). Error: the database's.
Result<std::vector<AttachmentRef>> confine_attachment_paths(sqlite3& db, const std::filesystem::path& vault,
                                                            std::vector<AttachmentRef> attachments);

// The run's attachments with their paths confined; `resolvedProviderImage` is left empty (null):
// the choice of a provider-ready image is not made here yet. Error: the database's text.
Result<std::vector<AttachmentRef>> resolve_provider_images(sqlite3& db, const std::filesystem::path& vault,
                                                           bool image_optimization_enabled, std::string_view provider_kind,
                                                           std::vector<AttachmentRef> attachments);

}  // namespace halvo
