/*
 * Checks the string helpers that take a picked or dropped path towards an import: cleaning the
 * path, mapping its extension to a MIME type, deciding whether that type may come in, and deriving
 * the stored name, id and source kind. The paths are plain text and no test here creates a file.
 * The tables name the failing input through SCOPED_TRACE.
 */
#include "attachment_import/import_paths.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(ImportPaths, NormalizesPickerAndDropTexts) {
    struct Case {
        const char* input;
        const char* want;
    };
    const Case cases[] = {
        {"  \"/Users/me/a.pdf\"  ", "/Users/me/a.pdf"},
        {"file:///Users/me/My%20File.pdf", "/Users/me/My File.pdf"},
        {"file://localhost/Users/me/a.pdf", "/Users/me/a.pdf"},
        {"file://somehost/Users/me/a.pdf", "/Users/me/a.pdf"},
        {"file:///tmp/100%.pdf", "/tmp/100%.pdf"},
        {"file:///tmp/a%2", "/tmp/a%2"},
        {"file:///tmp/%zz.pdf", "/tmp/%zz.pdf"},
        {"file:///tmp/%C3%A9t%C3%A9.txt", "/tmp/\xC3\xA9t\xC3\xA9.txt"},
        {"file:///tmp/%FF.txt", "/tmp/\xEF\xBF\xBD.txt"},
        {"/tmp/My%20File.pdf", "/tmp/My%20File.pdf"},
        {"file://", ""},
        {"file://name", "name"},
        {"\"\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_import_path(c.input).native(), c.want);
    }
}

TEST(ImportPaths, MimeTypesAndWhatMayBeImported) {
    struct Case {
        const char* path;
        const char* mime;
        bool importable;
    };
    // Extensions match in any case, and .heif shares image/heic. A name that is only ".md" counts
    // as having no extension.
    const Case cases[] = {
        {"/a/photo.JPG", "image/jpeg", true},
        {"/a/photo.jpeg", "image/jpeg", true},
        {"/a/p.heif", "image/heic", true},
        {"/a/p.HEIC", "image/heic", true},
        {"/a/notes.md", "text/markdown", true},
        {"/a/t.txt", "text/plain", true},
        {"/a/t.csv", "text/csv", true},
        {"/a/d.json", "application/json", true},
        {"/a/r.Pdf", "application/pdf", true},
        {"/a/b.epub", "application/epub+zip", true},
        {"/a/i.png", "image/png", true},
        {"/a/i.gif", "image/gif", true},
        {"/a/i.webp", "image/webp", true},
        {"/a/Makefile", "application/octet-stream", false},
        {"/a/archive.tar.gz", "application/octet-stream", false},
        {"/a/run.sh", "application/octet-stream", false},
        {"/a/.md", "application/octet-stream", false},
        {"/a/x.\xFF", "application/octet-stream", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mime_type_for_path(c.path), c.mime);
        EXPECT_EQ(is_importable_mime(mime_type_for_path(c.path)), c.importable);
    }
    // No row above yields this type, yet it is accepted. Allowing application/epub+zip does not
    // let application/zip in.
    EXPECT_TRUE(is_importable_mime("text/x-anything"));
    EXPECT_FALSE(is_importable_mime("application/zip"));
}

TEST(ImportPaths, StoredNamesIdsAndKinds) {
    struct Case {
        const char* name;
        const char* want;
    };
    // Only ASCII letters are lowered, so Ü stays while S becomes s. A run such as "  -- "
    // collapses to one dash, and dashes are trimmed only at the ends of the whole name, hence
    // "-final-.pdf".
    const Case cases[] = {
        {"My Report (final).PDF", "my-report-final-.pdf"},
        {"report.pdf", "report.pdf"},
        {"!!!@@@", ""},
        {"Ünïcödé Straße.txt", "Ünïcödé-straße.txt"},
        {"a  -- b", "a-b"},
        {"--lead.trail--", "lead.trail"},
        {"数据 2024.csv", "数据-2024.csv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize_asset_name(c.name), c.want);
    }
    EXPECT_EQ(import_file_name("/x/y/z.pdf"), "z.pdf");
    EXPECT_EQ(import_file_name("/x/\xFF.pdf"), "file");
    const std::string hash(64, 'a');
    EXPECT_EQ(attachment_id_from_hash(hash), "att_" + std::string(24, 'a'));
    // A hash shorter than 24 characters is used whole.
    EXPECT_EQ(attachment_id_from_hash("abc"), "att_abc");

    ExtractedAttachmentText book;
    book.sourceKind = "ebook";
    EXPECT_EQ(source_kind_for_import("application/epub+zip", book), "ebook");
    EXPECT_EQ(source_kind_for_import("image/png", std::nullopt), "image");
    EXPECT_EQ(source_kind_for_import("application/pdf", std::nullopt), "document");
}

}  // namespace
}  // namespace halvo
