// Searchable text of an EPUB book: the spine's XHTML documents, each reduced to one line of text
// and cut into segments, with the book's title, author and language.
//
// Synchronous, on the caller's thread; no state is shared between calls.
#pragma once

#include <filesystem>

#include "attachment_store/extracted_text.h"
#include "core/result.h"

namespace halvo {

// "epub_text", "ebook", segments in spine order (ordinals from 1 across the book, locators
// "{entry}#chunk-{n}" per chapter), the segment contents joined with "\n\n", and the metadata
// (always present). Errors: "opening EPUB {path}"; "reading EPUB ZIP archive"; "reading ZIP entry
// {name}" / "reading ZIP entry body {name}" for the container or package document (missing,
// encrypted, damaged, or over 64 MiB; a book reads at most 512 MiB in all); the XML reader's error;
// "EPUB container.xml did not declare a rootfile"; "EPUB did not contain readable XHTML spine
// content". An unreadable spine document is skipped with "[ebook] skipping unreadable spine item
// {entry}: {error}" on standard error.
Result<ExtractedAttachmentText> extract_epub_text(const std::filesystem::path& path);

}  // namespace halvo
