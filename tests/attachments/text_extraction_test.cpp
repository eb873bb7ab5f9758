/*
 * Checks how attachment text is cut into labelled segments and how files on disk are turned into
 * such text or refused. The first tests pass strings straight to split_text_segments; the fixture
 * tests write real files and run extract_attachment_text with standard error captured. A refusal
 * comes back only as an empty optional, so the printed line is what tells one cause from another.
 * The last test puts shell scripts in place of the PDF helper program.
 */
#include "attachments/text_extraction.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "attachments/pdf_fixtures.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string line_of(size_t bytes, char fill = 'x') { return std::string(bytes, fill); }

std::string lines(std::initializer_list<size_t> sizes, const char* end = "\n") {
    std::string text;
    for (size_t size : sizes) text += line_of(size) + end;
    return text;
}

std::vector<size_t> segment_sizes(const ExtractedAttachmentText& extracted) {
    std::vector<size_t> sizes;
    for (const auto& s : extracted.segments) sizes.push_back(s.content.size());
    return sizes;
}

TEST(SplitTextSegments, PacksWholeLines) {
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += line_of(100) + "\n";
    struct Case {
        const char* name;
        std::string text;
        std::vector<size_t> want;
    };
    // Lines in a segment are joined by a blank line, so each join costs two bytes: 17 lines give
    // 17 * 100 + 16 * 2 = 1732 and the other 13 give 1300 + 24 = 1324. A line is not cut, even at
    // 5000 bytes. The 1700-byte line starts a new segment after 300 + 2 + 300 = 602 bytes, but
    // joins one that holds only 400: 400 + 2 + 1700 = 2102.
    const Case cases[] = {
        {"30 lines of 100 bytes", thirty, {1732, 1324}},
        {"one line of 5000 bytes", line_of(5000), {5000}},
        {"Windows line ends", lines({100, 100}, "\r\n"), {202}},
        {"300, 300 then 1700", lines({300, 300, 1700}), {602, 1700}},
        {"400 then 1700", lines({400, 1700}), {2102}},
        {"blank and white-space lines", "\n  \n\t\n" + lines({10}) + "\n\n", {10}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto extracted = split_text_segments("a.txt", "manual", c.text, std::nullopt);
        EXPECT_EQ(segment_sizes(extracted), c.want);
        EXPECT_EQ(extracted.text, c.text);
        for (size_t i = 0; i < extracted.segments.size(); ++i) {
            EXPECT_EQ(extracted.segments[i].ordinal, i + 1);
            EXPECT_EQ(extracted.segments[i].locator, "chunk-" + std::to_string(i + 1));
        }
    }
    // Sizes alone cannot show what joins two lines. This pins the joint as two line feeds, with
    // the carriage return gone.
    EXPECT_EQ(split_text_segments("a.txt", "manual", "a\r\nb", std::nullopt).segments[0].content, "a\n\nb");
}

TEST(SplitTextSegments, Labels) {
    struct Case {
        const char* path;
        std::optional<AttachmentSourceMetadata> metadata;
        const char* want;
    };
    // A title wins unless it is blank. Otherwise the label is the file name without directory and
    // last extension, with underscores and hyphens turned into spaces; _x_.tar.gz loses only .gz
    // and keeps its leading blank. A name of nothing but separators becomes Document.
    const Case cases[] = {
        {"dir/my_notes-2024.txt", std::nullopt, "my notes 2024"},
        {"--__.txt", std::nullopt, "Document"},
        {"a.txt", AttachmentSourceMetadata{"The Title", std::nullopt, std::nullopt}, "The Title"},
        {"a_b.txt", AttachmentSourceMetadata{" ", std::nullopt, std::nullopt}, "a b"},
        {"_x_.tar.gz", std::nullopt, " x .tar"},
    };
    for (const auto& c : cases) {
        auto extracted = split_text_segments(c.path, "manual", "word", c.metadata);
        ASSERT_EQ(extracted.segments.size(), 1u);
        EXPECT_EQ(extracted.segments[0].label, c.want) << c.path;
    }
}

class ExtractionTest : public ::testing::Test {
protected:
    fs::path file(const std::string& name, const std::string& bytes) {
        testing::write_file(m_dir / name, bytes);
        return m_dir / name;
    }
    // The extraction and what it printed on standard error.
    std::pair<std::optional<ExtractedAttachmentText>, std::string> extract(const fs::path& path, const char* mime,
                                                                         const ExtractionLimits& limits = {}) {
        ::testing::internal::CaptureStderr();
        // The capture has to be running before the call, and it is ended whether or not text came
        // back, so the next call can start its own.
        auto extracted = extract_attachment_text(path, mime, limits);
        return {std::move(extracted), ::testing::internal::GetCapturedStderr()};
    }
    TempDir m_dir;
};

TEST_F(ExtractionTest, TextTypes) {
    struct Case {
        const char* name;
        const char* mime;
        std::string bytes;
        bool extracted;
    };
    // The refused rows are an incomplete UTF-8 sequence (a lone E9 at the end), an image type, and
    // a MIME type with a capital letter, which shows that types are matched case-sensitively. All
    // three are refused without a message.
    const Case cases[] = {
        {"a.csv", "text/csv", "a,b\n1,2\n", true},
        {"a.md", "text/markdown", "# Title\n", true},
        {"a.json", "application/json", "{\"a\": 1}", true},
        {"empty.txt", "text/plain", "", true},
        {"bad.txt", "text/plain", "caf\xE9", false},
        {"a.png", "image/png", "\x89PNG", false},
        {"upper.txt", "Text/plain", "words", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [extracted, printed] = extract(file(c.name, c.bytes), c.mime);
        ASSERT_EQ(extracted.has_value(), c.extracted);
        EXPECT_EQ(printed, "");
        if (!extracted) continue;
        EXPECT_EQ(extracted->text, c.bytes);
        EXPECT_EQ(extracted->textSource, "manual");
        EXPECT_EQ(extracted->sourceKind, "document");
        // An empty file still counts as extracted; it just has no segments.
        EXPECT_EQ(extracted->segments.empty(), c.bytes.empty());
    }
}

TEST_F(ExtractionTest, OnlyRegularFilesWithinTheCap) {
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so an
    // extraction that waited for one would hang the test.
    auto fifo = m_dir / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto [from_fifo, fifo_printed] = extract(fifo, "text/plain");
    EXPECT_FALSE(from_fifo);

    // The target is plain text that could be extracted under its own name, so the refusal is due
    // to the link.
    auto outside = file("outside.txt", "secret words");
    fs::create_symlink(outside, m_dir / "link.txt");
    EXPECT_FALSE(extract(m_dir / "link.txt", "text/plain").first);

    // Five bytes are one over the limit of four. Text and PDF have separate limits, so the PDF's
    // is lowered before its own case.
    ExtractionLimits small;
    small.max_text_bytes = 4;
    auto big = file("big.txt", "12345");
    auto [too_big, printed] = extract(big, "text/plain", small);
    EXPECT_FALSE(too_big);
    EXPECT_EQ(printed, "[attachments] " + big.string() + " is too large to extract (5 bytes, limit 4)\n");
    small.max_pdf_bytes = 4;
    auto pdf = file("big.pdf", testing::pdf_with_text("twenty or more bytes of text"));
    auto [too_big_pdf, pdf_printed] = extract(pdf, "application/pdf", small);
    EXPECT_FALSE(too_big_pdf);
    EXPECT_NE(pdf_printed.find(" is too large to extract ("), std::string::npos) << pdf_printed;
}

TEST_F(ExtractionTest, PdfText) {
    auto pdf = file("Quarterly_report-2024.pdf", testing::pdf_with_text("Revenue grew in the third quarter\nSecond line"));
    auto [extracted, printed] = extract(pdf, "application/pdf");
    ASSERT_TRUE(extracted) << printed;
    EXPECT_EQ(printed, "");
    EXPECT_EQ(extracted->textSource, "pdf_text");
    // The line break stays single in the full text, while the segment joins the same two lines
    // with a blank line.
    EXPECT_EQ(extracted->text, "Revenue grew in the third quarter\nSecond line");
    ASSERT_EQ(extracted->segments.size(), 1u);
    EXPECT_EQ(extracted->segments[0].label, "Quarterly report 2024");
    EXPECT_EQ(extracted->segments[0].content, "Revenue grew in the third quarter\n\nSecond line");
}

TEST_F(ExtractionTest, PdfFailures) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string want_line;  // after the path is substituted for {}
    };
    // The first two PDFs load but give too little text, two characters and none. Bytes that do not
    // load as a PDF get a different message.
    const Case cases[] = {
        {"page-number.pdf", testing::pdf_with_text("12"), "[attachments] pdf text too short (2 chars): {}\n"},
        {"scan.pdf", testing::pdf_with_image_only(), "[attachments] pdf text too short (0 chars): {}\n"},
        {"garbage.pdf", "not a pdf at all", "[attachments] pdf extraction error for {}: failed to load PDF document\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = file(c.name, c.bytes);
        auto [extracted, printed] = extract(path, "application/pdf");
        EXPECT_FALSE(extracted);
        std::string want = c.want_line;
        want.replace(want.find("{}"), 2, path.string());
        EXPECT_EQ(printed, want);
    }
}

TEST_F(ExtractionTest, HelperThatDiesByASignalOrFails) {
    auto pdf = file("a.pdf", testing::pdf_with_text("enough text to be extracted here"));
    // Only the helper that never ends meets the short limit; the others get one a loaded machine
    // cannot reach, so what they print decides.
    using std::chrono::milliseconds;
    struct Case {
        const char* script;
        std::string want;
        milliseconds limit = milliseconds(60'000);
    };
    // Death by a signal is reported as a panic. After an ordinary failure the last line on
    // standard error is the reason, and the exit status stands in when there is none. The sleeping
    // and the endlessly printing helper do not end by themselves, so the time and size limits must
    // stop them. exec replaces the shell, so the process started is the command itself.
    const Case cases[] = {
        {"#!/bin/sh\nkill -SEGV $$\n", "[attachments] pdf extraction panicked for {}\n"},
        {"#!/bin/sh\necho noise >&2\necho 'the real reason' >&2\nexit 1\n",
         "[attachments] pdf extraction error for {}: the real reason\n"},
        {"#!/bin/sh\nexit 3\n", "[attachments] pdf extraction error for {}: exit status 3\n"},
        {"#!/bin/sh\nexec sleep 1000\n", "[attachments] pdf extraction error for {}: timed out after 300 ms\n", milliseconds(300)},
        {"#!/bin/sh\nexec yes\n", "[attachments] pdf extraction error for {}: text larger than 65536 bytes\n"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto helper = file("helper" + std::to_string(i++), c.script);
        // The helper is started as a program, so the script needs its execute bit.
        fs::permissions(helper, fs::perms::owner_all);
        ExtractionLimits limits;
        limits.pdf_helper = helper;
        limits.pdf_time_limit = c.limit;
        limits.max_pdf_text_bytes = 65536;
        auto [extracted, printed] = extract(pdf, "application/pdf", limits);
        EXPECT_FALSE(extracted);
        std::string want = c.want;
        want.replace(want.find("{}"), 2, pdf.string());
        EXPECT_EQ(printed, want);
    }
}

}  // namespace
}  // namespace halvo
