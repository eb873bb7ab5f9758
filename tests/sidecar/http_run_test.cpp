#include "http_run.h"

#include <gtest/gtest.h>

#include "run_metrics.h"

// Records name only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace halvo::sidecar {
namespace {

TEST(HttpRun, AttachedFilesBlockHasOneSectionPerFile) {
    std::vector<Attachment> files = {
        {.relative_path = "a/notes.txt", .mime_type = "text/plain", .original_name = "notes.txt",
         .extracted_text = "  first line\n"},
        {.relative_path = "a/scan.pdf", .mime_type = "application/pdf", .original_name = "scan.pdf",
         .extracted_text = "   "},
        {.relative_path = "a/photo.jpg", .mime_type = "image/jpeg", .original_name = "photo.jpg"},
        {.relative_path = "a/data.bin", .mime_type = "application/octet-stream", .original_name = "data.bin"},
    };
    EXPECT_EQ(attached_files_block(files),
              "## Attached Files\n"
              "\n### notes.txt\n- Type: text/plain\n- Saved at: a/notes.txt\n- Extracted text:\n```text\nfirst line\n```\n"
              "\n### scan.pdf\n- Type: application/pdf\n- Saved at: a/scan.pdf\n"
              "- Text extraction was unavailable. This PDF may be scanned or image-based.\n"
              "- Use native PDF understanding if available; otherwise explain that extractable text was unavailable.\n"
              "\n### photo.jpg\n- Type: image/jpeg\n- Saved at: a/photo.jpg\n"
              "- No text was extracted from this image.\n"
              "- Use native image understanding if available; otherwise treat it as a referenced asset.\n"
              "\n### data.bin\n- Type: application/octet-stream\n- Saved at: a/data.bin\n"
              "- No extracted text is available for this file. Treat it as a referenced asset.");
    EXPECT_EQ(attached_files_block({}), "");
}

TEST(HttpRun, SecretsAndEndpointKinds) {
    EXPECT_EQ(redact_secrets("key sk-abcd and sk-abcd again", {"sk-abcd", "x"}), "key [redacted] and [redacted] again");
    struct Case {
        const char* url;
        const char* kind;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/v1", "local"},     {"http://localhost:11434/v1", "local"},
        {"http://[::1]:9000/v1", "local"},         {"https://api.openai.com/v1", "openai"},
        {"https://openrouter.ai/api/v1", "openrouter"}, {"https://api.anthropic.com/v1", "other"},
        {"https://user@127.example.com/v1", "other"}, {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(endpoint_kind_for_url(c.url), c.kind);
    }
}

}  // namespace
}  // namespace halvo::sidecar
