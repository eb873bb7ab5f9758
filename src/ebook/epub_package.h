// The XML side of an EPUB: the package path from "META-INF/container.xml", then the package
// document's manifest, spine and metadata.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "attachment_store/portable_records.h"
#include "core/result.h"

namespace halvo {

struct EpubPackage {
    std::unordered_map<std::string, std::pair<std::string, std::string>> manifest;  // id -> (href, media type)
    std::vector<std::string> spine;                                                 // idrefs in order
    AttachmentSourceMetadata metadata;
};

// The "full-path" of the first rootfile that has one. Errors: the XML reader's text;
// "EPUB container.xml did not declare a rootfile".
Result<std::string> epub_package_path(std::string_view container_xml);

// Items with id, href and media-type (a later id wins), itemrefs' idrefs wherever they stand, and
// the first non-empty trimmed text of the title, creator and language elements, references in it
// expanded. Errors: the XML reader's text (mismatched tags; an entity other than the predefined
// five or a character reference in an attribute value).
Result<EpubPackage> parse_epub_package(std::string_view package_xml);

}  // namespace halvo
