// What every text extractor of an attachment returns (plain text, PDF, EPUB).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "attachment_store/portable_records.h"

namespace halvo {

struct ExtractedAttachmentText {
    std::string textSource;  // "manual", "pdf_text" or "epub_text"
    std::string sourceKind;  // "document" or "ebook"
    std::vector<AttachmentSegment> segments;
    std::string text;
    std::optional<AttachmentSourceMetadata> metadata;
    bool operator==(const ExtractedAttachmentText&) const = default;
};

}  // namespace halvo
