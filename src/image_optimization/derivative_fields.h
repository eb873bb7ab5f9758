// What an attachment's reply or reference tells of its image derivative, from the portable record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "attachment_store/portable_records.h"
#include "core/utf8.h"
#include "image_optimization/derivative_generation.h"
#include "image_optimization/derivative_upkeep.h"

namespace halvo {

// With a reusable "universal-v1" entry (find_reusable_image_derivative): `target`'s `optimized...`
// fields and `imageOptimizationStatus` from it, `optimizedAbsolutePath` the vault joined with its
// canonical path (lossy UTF-8). Without one: only `imageOptimizationStatus`, from the first
// "universal-v1" entry (absent when it has no status); with no such entry nothing changes.
// `Target`'s byte count and sides may be of any integer type.
template <typename Target>
void fill_image_derivative_fields(Target& target, const std::filesystem::path& vault, const PortableAttachmentRecord& record) {
    if (auto entry = find_reusable_image_derivative(record)) {
        using Count = typename decltype(target.optimizedBytes)::value_type;
        const auto count = [](const std::optional<uint64_t>& value) -> std::optional<Count> {
            if (!value) return std::nullopt;
            return static_cast<Count>(*value);
        };
        target.optimizedRelativePath = entry->derivativeRelativePath;
        target.optimizedAbsolutePath = lossy_utf8((vault / *entry->derivativeRelativePath).native());
        target.optimizedMimeType = entry->optimizedMimeType;
        target.optimizedBytes = count(entry->optimizedBytes);
        target.optimizedWidth = count(entry->optimizedWidth);
        target.optimizedHeight = count(entry->optimizedHeight);
        target.optimizedHash = entry->optimizedHash;
        target.imageOptimizationStatus = entry->status;
        return;
    }
    for (const auto& entry : record.imageDerivatives) {
        if (entry.profileId != k_universal_profile) continue;
        target.imageOptimizationStatus = entry.status;
        return;
    }
}

}  // namespace halvo
