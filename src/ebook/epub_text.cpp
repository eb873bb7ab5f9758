/*
 * Extracts a book's text by following the container to the package document and the package's
 * spine to its chapters. A failure in the container or package ends the extraction, while a bad
 * spine document costs only that chapter. Chapters are gathered first and chunked afterwards, so a
 * book without usable ones fails before any result is built. One archive object serves all reads,
 * so they share the book's size limit.
 */
#include "ebook/epub_text.h"

#include <cstdio>

#include <fmt/format.h>

#include "ebook/epub_archive.h"
#include "ebook/epub_chapters.h"
#include "ebook/epub_package.h"

namespace halvo {

namespace {

constexpr std::string_view k_no_content = "EPUB did not contain readable XHTML spine content";

struct ChapterEntry {
    EpubChapter chapter;
    std::string entry;
};

// "OEBPS/content.opf" gives "OEBPS"; a package at the archive's root gives an empty folder, which
// epub_entry_path accepts.
std::string package_folder(std::string_view package_path) {
    size_t slash = package_path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(package_path.substr(0, slash));
}

}  // namespace

Result<ExtractedAttachmentText> extract_epub_text(const std::filesystem::path& path) {
    EpubArchive archive = TRY(EpubArchive::open(path));
    std::string container = TRY(archive.read_entry("META-INF/container.xml"));
    std::string package_path = TRY(epub_package_path(container));
    std::string package_xml = TRY(archive.read_entry(package_path));
    EpubPackage package = TRY(parse_epub_package(package_xml));
    if (package.spine.empty()) return Error(std::string(k_no_content));

    const std::string folder = package_folder(package_path);
    std::vector<ChapterEntry> chapters;
    for (const auto& idref : package.spine) {
        auto item = package.manifest.find(idref);
        if (item == package.manifest.end()) continue;
        const auto& [href, media_type] = item->second;
        // Matches both "application/xhtml+xml" and "text/html", and passes over spine items such
        // as images.
        if (media_type.find("html") == std::string::npos) continue;
        std::string entry = epub_entry_path(folder, href);
        auto document = archive.read_entry(entry);
        // An entry refused by the book's size limit lands here too, so the chapters already read
        // are kept.
        if (!document.ok()) {
            std::fprintf(stderr, "[ebook] skipping unreadable spine item %s: %s\n", entry.c_str(),
                         document.error().message().c_str());
            continue;
        }
        if (auto chapter = read_epub_chapter(*document, href)) chapters.push_back({std::move(*chapter), entry});
    }
    if (chapters.empty()) return Error(std::string(k_no_content));

    ExtractedAttachmentText result;
    result.textSource = "epub_text";
    result.sourceKind = "ebook";
    // Runs on across chapters while `k` restarts: after a chapter of two chunks, the next
    // chapter's first segment has ordinal 3 and a locator ending in "#chunk-1".
    uint64_t ordinal = 1;
    for (const auto& [chapter, entry] : chapters) {
        size_t k = 1;
        for (auto& chunk : chunk_epub_text(chapter.text)) {
            if (!result.text.empty()) result.text += "\n\n";
            // The text must be appended before the next statement moves the chunk into its
            // segment.
            result.text += chunk;
            result.segments.push_back({ordinal++, chapter.label, fmt::format("{}#chunk-{}", entry, k++), std::move(chunk)});
        }
    }
    result.metadata = std::move(package.metadata);
    return result;
}

}  // namespace halvo
