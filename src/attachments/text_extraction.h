// Text of an attachment and its segments, chosen by MIME type: text and JSON files as they are,
// PDF through the halvo-pdf-text helper process, EPUB books through the ebook reader; every other
// type has none.
//
// Extraction never fails its caller: a problem gives no extraction, and some problems print one
// "[attachments] " line to standard error. Only regular files are read, and only up to a size cap.
// Functions share no state; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachment_store/extracted_text.h"

namespace halvo {

// The PDF helper's file name, found beside the running program (and installed there).
inline constexpr std::string_view k_pdf_text_helper = "halvo-pdf-text";

// Caps on what extraction reads and on the PDF helper.
struct ExtractionLimits {
    uint64_t max_text_bytes = 64ull << 20;   // text and JSON files
    uint64_t max_pdf_bytes = 512ull << 20;   // PDF files
    uint64_t max_pdf_text_bytes = 64ull << 20;  // the helper's output
    std::chrono::milliseconds pdf_time_limit{60'000};
    uint64_t pdf_memory_limit = 3ull << 30;  // address space of the helper
    uint32_t pdf_cpu_seconds = 60;
    // The helper; empty: "halvo-pdf-text" beside this program's executable.
    std::filesystem::path pdf_helper;
};

// The text and segments of the file at `path`, by exact, case-sensitive MIME type: "text/..." and
// "application/json" (UTF-8, whole file, untrimmed; "manual"), "application/pdf" (trimmed, at
// least 20 bytes; "pdf_text"), "application/epub+zip" (extract_epub_text). Nothing otherwise.
// Lines on standard error: "[attachments] pdf extraction panicked for {path}" (the helper died by
// a signal), "[attachments] pdf extraction error for {path}: {error}" (it failed, ran out of time
// or wrote too much), "[attachments] pdf text too short ({n} chars): {path}", and
// "[attachments] {path} is too large to extract ({n} bytes, limit {m})".
std::optional<ExtractedAttachmentText> extract_attachment_text(const std::filesystem::path& path,
                                                               std::string_view mime_type,
                                                               const ExtractionLimits& limits = {});

// The text's lines, each trimmed and the empty ones dropped, joined by blank lines into chunks; a
// chunk closes once it holds at least 500 bytes and the next line would take it to 1801 or more.
// A single line longer than that is one chunk.
std::vector<std::string> chunk_lines(std::string_view text);

// The record for `text`: segments of chunk_lines(text), labelled with the metadata's title, else
// the file stem of `path` with '-' and '_' as blanks, else "Document"; located "chunk-{n}" from 1. `text` is kept unchanged.
ExtractedAttachmentText split_text_segments(const std::filesystem::path& path, std::string_view text_source,
                                            std::string text, std::optional<AttachmentSourceMetadata> metadata);

}  // namespace halvo
