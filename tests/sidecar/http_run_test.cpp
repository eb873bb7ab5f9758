#include "http_run.h"

#include <gtest/gtest.h>

#include "run_metrics.h"

namespace halvo::sidecar {
namespace {

TEST(HttpRun, AttachedFilesBlockHasOneSectionPerFile) {
    const auto file = [](std::string relative_path, std::string mime_type, std::string original_name,
                         std::optional<std::string> extracted_text) {
        return Attachment{.absolute_path = {}, .relative_path = std::move(relative_path),
                          .mime_type = std::move(mime_type), .original_name = std::move(original_name),
                          .extracted_text = std::move(extracted_text), .native_image_path = std::nullopt,
                          .native_image_mime = {}};
    };
    std::vector<Attachment> files = {
        file("a/notes.txt", "text/plain", "notes.txt", "  first line\n"),
        file("a/scan.pdf", "application/pdf", "scan.pdf", "   "),
        file("a/photo.jpg", "image/jpeg", "photo.jpg", std::nullopt),
        file("a/data.bin", "application/octet-stream", "data.bin", std::nullopt),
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
