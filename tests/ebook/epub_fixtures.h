// EPUB books written at test time with libzip.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvo::testing {

struct ZipEntry {
    std::string name;
    std::string content;
    bool encrypted = false;  // AES-256 with a password the reader does not have
    size_t zeros = 0;        // when set, the content is this many zero bytes, streamed (never in memory)
};

// Writes a ZIP archive of the entries, deflated, in order.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

struct ManifestItem {
    std::string id;
    std::string href;
    std::string media_type = "application/xhtml+xml";
};

std::string container_xml(const std::string& package_path);
// A package document with the given metadata elements (raw XML), manifest and spine.
std::string package_xml(const std::string& metadata, const std::vector<ManifestItem>& items,
                        const std::vector<std::string>& spine);
// An XHTML document with `head` inside <head> and `body` inside <body>.
std::string xhtml(const std::string& head, const std::string& body);

}  // namespace halvo::testing
