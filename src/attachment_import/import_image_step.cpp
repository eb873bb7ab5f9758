// The image step of an import, apart from the pipeline so the optimiser stays one include away.
#include "attachment_import/attachment_import.h"

namespace halvo {

namespace fs = std::filesystem;

PortableAttachmentRecord apply_import_image_derivative(bool, const fs::path&, const PortableAttachmentRecord& record,
                                                       const std::optional<std::string>&,
                                                       const std::vector<AttachmentSegment>&) {
    return record;
}

void fill_imported_image_fields(const fs::path&, const PortableAttachmentRecord&, ImportedAttachment&) {}

}  // namespace halvo
