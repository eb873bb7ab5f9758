/*
 * Builds EPUB archives on disk for tests. The XML helpers return document text, which callers put
 * in ZipEntry values, and write_zip hands these to libzip one by one. libzip takes an entry's
 * bytes from memory or, for a run of zeros, from the zero_source callback. It reads them at
 * zip_close, so the entries must live until then.
 */
#include "ebook/epub_fixtures.h"

#include <zip.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace halvo::testing {

namespace {

// Heap-allocated state of one zero-filled entry. `given` counts the bytes handed out so far and
// does not exceed `total`.
struct ZeroStream {
    size_t total;
    size_t given = 0;
};

// libzip calls this once per command, and the return value depends on the command: a byte count, a
// status or a bitmap.
zip_int64_t zero_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* stream = static_cast<ZeroStream*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        // Every opening starts again from the first byte.
        stream->given = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // With 10,000 zeros and an 8,192-byte buffer the reads return 8,192, then 1,808, then 0,
        // which tells libzip the data has ended.
        size_t n = std::min<size_t>(length, stream->total - stream->given);
        std::memset(data, 0, n);
        stream->given += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = stream->total;
        // Only fields flagged in `valid` are looked at, so the size counts only with this bit set.
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_FREE:
        // The source owns its state, and this is the last command it receives, so the state is
        // released here.
        delete stream;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // Seeking is not listed, so libzip reads front to back. The -1 ends the argument list.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_FREE, ZIP_SOURCE_ERROR, -1);
    default:
        return -1;
    }
}

}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    // An existing file at `path` is replaced, not added to.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("zip_open failed");
    for (const auto& entry : entries) {
        // A nonzero `zeros` wins over `content`. The last 0 of zip_source_buffer leaves the buffer
        // with the entry, so libzip does not free it.
        zip_source_t* source = entry.zeros ? zip_source_function(archive, zero_source, new ZeroStream{entry.zeros})
                                           : zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
        // A repeated name replaces the earlier entry. The index returned is what the encryption
        // call needs.
        zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (index < 0) throw std::runtime_error("zip_file_add failed");
        if (entry.encrypted &&
            zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "secret") != 0)
            throw std::runtime_error("zip_file_set_encryption failed");
    }
    // Compression, encryption and writing happen here, so a source that cannot be read fails at
    // this point.
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

std::string container_xml(const std::string& package_path) {
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
  <rootfiles>
    <rootfile full-path="{}" media-type="application/oebps-package+xml"/>
  </rootfiles>
</container>)",
                       package_path);
}

// Values go in unescaped and the spine is not checked against the manifest, so tests can write
// broken hrefs or name an item that does not exist.
std::string package_xml(const std::string& metadata, const std::vector<ManifestItem>& items,
                        const std::vector<std::string>& spine) {
    std::string manifest;
    for (const auto& item : items)
        manifest += fmt::format(R"(    <item id="{}" href="{}" media-type="{}"/>)" "\n", item.id, item.href, item.media_type);
    std::string refs;
    for (const auto& idref : spine) refs += fmt::format(R"(    <itemref idref="{}"/>)" "\n", idref);
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/">
{}
  </metadata>
  <manifest>
{}  </manifest>
  <spine toc="ncx">
{}  </spine>
</package>)",
                       metadata, manifest, refs);
}

// No whitespace is added around `body`, so tests can count its text to the byte.
std::string xhtml(const std::string& head, const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head>)" + head +
           "</head><body>" + body + "</body></html>";
}

}  // namespace halvo::testing
