// Attachments made ready for a provider: an attachment's optimised derivative copied from its
// portable record into the record the chat carries (AttachmentRef), and for each image the exact
// file offered to the provider, taken from the attachment's own row and store record (never from
// the page), checked against that provider's limits.
//
// Any thread; only read_attachment_rows needs the database lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "attachment_store/portable_records.h"
#include "attachments/attachment_ref.h"
#include "attachments/attachment_rows.h"
#include "core/result.h"

struct sqlite3;

namespace halvo {

// The reference's `optimized...` fields and `imageOptimizationStatus` from the record, as
// fill_image_derivative_fields fills them.
void apply_image_derivative(AttachmentRef& attachment, const std::filesystem::path& vault,
                            const PortableAttachmentRecord& record);

// True when `path` is absolute and, with symbolic links of its existing part resolved, lies inside
// the vault folder (the vault itself excluded).
bool path_inside_vault(const std::filesystem::path& vault, std::string_view path);

// "HALVO_REQUIRE_OPTIMIZED_IMAGES" trimmed and lower-cased is "1", "on", "yes" or "true".
bool strict_optimized_images_by_env();

// The row of each attachment, in list order (none where the table has none). The caller holds the
// database lock. Error: the database's text.
Result<std::vector<std::optional<AttachmentRow>>> read_attachment_rows(sqlite3& db,
                                                                       const std::vector<AttachmentRef>& attachments);

// The attachments with their files confined and each image's `resolvedProviderImage` filled,
// given their rows; takes no database lock. An attachment with a row takes its paths from the
// store record of the row's file hash (written from the row when the store has none); any other
// keeps a path only inside the vault ("" for the original, none for the derivative), and an image
// without a row is passed on with no candidate. A candidate the caller sent is always dropped.
// Optimisation runs when `image_optimization_enabled` and the environment switch allow it (Worker
// mode; its failure is logged and the record kept). Logs "provider_image_resolved" per image.
// Errors: reading or writing the store record, with the store's outermost text.
Result<std::vector<AttachmentRef>> resolve_provider_images_from_rows(
    const std::filesystem::path& vault, bool image_optimization_enabled, std::string_view provider_kind,
    std::vector<AttachmentRef> attachments, const std::vector<std::optional<AttachmentRow>>& rows);

}  // namespace halvo
