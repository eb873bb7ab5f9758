// Extraction of real documents: docker-doc pages printed to PDF by chromium and bound into EPUBs,
// the PDF manual Debian's shared-mime-info ships, and hostile files against the helper's limits
// and the EPUB reader's caps.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "attachments/pdf_fixtures.h"
#include "attachments/text_extraction.h"
#include "core/handles.h"
#include "ebook/epub_fixtures.h"
#include "support/test_corpus.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". Quotes stay as they are, which suits element content, where both callers
// put the result, but not attribute values.
std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out += c;
    }
    return out;
}

// The longest line of plain words in a document, for checking that its text came back.
std::string sample_phrase(const std::string& text) {
    std::string best;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack a newline and then runs to the end of the text.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Letters and spaces only, so the line holds nothing that html_escape would change. The
        // cast is needed because isalpha is undefined for negative char values, which UTF-8 bytes
        // can be.
        bool plain = std::all_of(line.begin(), line.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == ' '; });
        // Lines of 60 characters or more are passed over, and of equally long lines the first is
        // kept. With no fitting line the result is empty, so callers check for at least 10
        // characters before searching for it.
        if (plain && line.size() > best.size() && line.size() < 60) best = line;
        start = end + 1;
    }
    return best;
}

// Returns the extracted text together with what was printed to stderr meanwhile, so tests can
// check messages or show them on failure. The capture is process-wide and cannot be nested, so
// calls must not overlap.
std::pair<std::optional<ExtractedAttachmentText>, std::string> extract(const fs::path& path, const char* mime,
                                                                     const ExtractionLimits& limits = {}) {
    ::testing::internal::CaptureStderr();
    auto extracted = extract_attachment_text(path, mime, limits);
    return {std::move(extracted), ::testing::internal::GetCapturedStderr()};
}

// Turns each run of white space into one space and drops it at the start; one may stay at the end,
// so " a \n b " becomes "a b ". Both sides of a comparison go through it, because extraction can
// break lines differently from the source.
std::string collapse(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool space = std::isspace(static_cast<unsigned char>(c));
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    return out;
}

TEST(Documents, ChromiumPrintedDockerDocPages) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    testing::MarkdownCorpus corpus = testing::docker_doc_corpus();
    if (!corpus.skip_reason.empty()) GTEST_SKIP() << corpus.skip_reason;
    ASSERT_GE(corpus.files.size(), 3u);
    TempDir dir;
    for (size_t i = 0; i < 3; ++i) {
        // Spreads the picks over the corpus: with 10 files the indexes are 0, 3 and 6.
        const fs::path& source = corpus.files[i * corpus.files.size() / 3];
        SCOPED_TRACE(source.string());
        std::string markdown = testing::read_file(source);
        std::string phrase = sample_phrase(markdown);
        // A page without a usable phrase is passed over, since an empty phrase would be found in
        // any text.
        if (phrase.size() < 10) continue;
        auto html = dir / ("page" + std::to_string(i) + ".html");
        auto pdf = dir / ("page" + std::to_string(i) + ".pdf");
        // The pre element keeps the line breaks of the source, and pre-wrap still folds long
        // lines, which would otherwise run off the page.
        testing::write_file(html, "<html><body><pre style='white-space: pre-wrap'>" + html_escape(markdown) +
                                      "</pre></body></html>");
        std::string command = "chromium --headless --no-sandbox --disable-gpu --no-pdf-header-footer --print-to-pdf='" +
                              pdf.string() + "' 'file://" + html.string() + "' >/dev/null 2>&1";
        // The browser's output is discarded, so its exit status is what tells that printing
        // worked.
        ASSERT_EQ(std::system(command.c_str()), 0);
        auto [extracted, printed] = extract(pdf, "application/pdf");
        ASSERT_TRUE(extracted) << printed;
        EXPECT_EQ(extracted->textSource, "pdf_text");
        EXPECT_NE(collapse(extracted->text).find(collapse(phrase)), std::string::npos) << phrase;
        for (const auto& segment : extracted->segments) EXPECT_FALSE(segment.content.empty());
    }
}

TEST(Documents, ImageOnlyPageAndSystemManual) {
    TempDir dir;
    testing::write_file(dir / "scan.pdf", testing::pdf_with_image_only());
    // There is a page but no text layer, and the answer is an empty optional, not an empty text.
    EXPECT_FALSE(extract(dir / "scan.pdf", "application/pdf").first);

    const fs::path manual = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
    // Skips after the check above has run, so the image-only page is tested on systems without the
    // manual too.
    if (!fs::exists(manual)) GTEST_SKIP() << manual << " is not installed";
    auto [extracted, printed] = extract(manual, "application/pdf");
    ASSERT_TRUE(extracted) << printed;
    EXPECT_NE(extracted->text.find("Shared MIME-info Database"), std::string::npos);
    EXPECT_GT(extracted->segments.size(), 10u);
}

// The helper's pid, once it runs as a child of this process.
std::optional<pid_t> find_helper() {
    // Closes the directory on whichever return is taken.
    std::unique_ptr<DIR, Freer<closedir>> proc(opendir("/proc"));
    while (dirent* entry = readdir(proc.get())) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string pid, comm, state, ppid;
        // Entries that are not processes, and processes that ended after the listing, have no
        // readable stat file and are passed over.
        if (!(stat >> pid >> comm >> state >> ppid)) continue;
        // The name has 14 characters, within the 15 that the kernel keeps, so it appears whole;
        // having no spaces, it does not shift the fields behind it. The parent check leaves out
        // helpers started by other processes, such as tests running in parallel.
        if (comm == "(halvo-pdf-text)" && ppid == std::to_string(getpid())) return std::stoi(pid);
    }
    return std::nullopt;
}

TEST(Documents, FlateBombAndACrashMidRun) {
    TempDir dir;
    auto bomb = dir / "bomb.pdf";
    testing::write_file(bomb, testing::pdf_flate_bomb(size_t(1) << 30));
    ExtractionLimits limits;
    // Short enough to cut into the work on a stream that inflates to 1 GiB.
    limits.pdf_time_limit = std::chrono::seconds(2);
    auto started = std::chrono::steady_clock::now();
    auto [bombed, bomb_printed] = extract(bomb, "application/pdf", limits);
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(bombed);
    // Two endings are accepted: the helper is stopped with an error, or it finishes and finds too
    // little text.
    EXPECT_TRUE(bomb_printed.starts_with("[attachments] pdf extraction error for " + bomb.string() + ": ") ||
                bomb_printed.starts_with("[attachments] pdf text too short"))
        << bomb_printed;
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    // An ended child that nobody waited for would still be listed in /proc under this parent, so
    // this also shows that the helper was reaped.
    EXPECT_FALSE(find_helper());

    // SIGSEGV in the middle of a run is a crash of the helper, not of this process.
    limits.pdf_time_limit = std::chrono::seconds(60);
    std::atomic<bool> sent = false;
    // Extraction blocks the main thread, so a second thread has to watch for the helper and signal
    // it. It gives up after 30 seconds, so the join below returns even if no helper shows up.
    std::thread crasher([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (auto pid = find_helper()) {
                sent = ::kill(*pid, SIGSEGV) == 0;
                return;
            }
            std::this_thread::yield();
        }
    });
    auto [crashed, crash_printed] = extract(bomb, "application/pdf", limits);
    // Comes before the assertions: one that returned early with the thread still joinable would
    // end the whole test program.
    crasher.join();
    // Tells a helper that was not caught in time from one that was hit but reported wrongly.
    ASSERT_TRUE(sent);
    EXPECT_FALSE(crashed);
    EXPECT_EQ(crash_printed, "[attachments] pdf extraction panicked for " + bomb.string() + "\n");
}

TEST(Documents, EpubOfDockerDocChaptersAndAZipBomb) {
    testing::MarkdownCorpus corpus = testing::docker_doc_corpus();
    if (!corpus.skip_reason.empty()) GTEST_SKIP() << corpus.skip_reason;
    TempDir dir;
    std::vector<testing::ManifestItem> items;
    std::vector<std::string> spine;
    // The EPUB format wants the mimetype entry first in the archive, so the order of this list
    // matters.
    std::vector<testing::ZipEntry> entries = {{"mimetype", "application/epub+zip"},
                                              {"META-INF/container.xml", testing::container_xml("OEBPS/content.opf")}};
    std::vector<std::string> phrases;
    for (size_t i = 0; i < 5; ++i) {
        std::string markdown = testing::read_file(corpus.files[i * corpus.files.size() / 5]);
        std::string id = "c" + std::to_string(i);
        // Manifest paths are relative to the package document in OEBPS, so "Text/c0.xhtml" here is
        // the archive entry "OEBPS/Text/c0.xhtml" below.
        items.push_back({id, "Text/" + id + ".xhtml"});
        spine.push_back(id);
        entries.push_back({"OEBPS/Text/" + id + ".xhtml",
                           testing::xhtml("<title>Chapter " + std::to_string(i) + "</title>",
                                          "<pre>" + html_escape(markdown) + "</pre>")});
        phrases.push_back(sample_phrase(markdown));
    }
    // A spine item that inflates to 1 GiB is refused without inflating it.
    items.push_back({"bomb", "Text/bomb.xhtml"});
    // Put first in reading order, so the reader meets it before the chapters and must carry on
    // past it for their phrases to be found.
    spine.insert(spine.begin(), "bomb");
    testing::ZipEntry bomb{"OEBPS/Text/bomb.xhtml", "", false, size_t(1) << 30};
    entries.push_back(bomb);
    // Built last, once the items and the spine include the chapters and the bomb.
    entries.push_back({"OEBPS/content.opf", testing::package_xml("<dc:title>Docker</dc:title>", items, spine)});
    auto book = dir / "docker.epub";
    testing::write_zip(book, entries);

    auto [extracted, printed] = extract(book, "application/epub+zip");
    ASSERT_TRUE(extracted);
    EXPECT_EQ(extracted->textSource, "epub_text");
    EXPECT_EQ(extracted->metadata->title, "Docker");
    for (const auto& phrase : phrases) {
        if (phrase.size() >= 10) {
            EXPECT_NE(collapse(extracted->text).find(collapse(phrase)), std::string::npos) << phrase;
        }
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // The limit is 524288 KiB, or 512 MiB, half of what the bomb inflates to, so holding it
    // inflated in memory would exceed it. The figure is the peak of this whole process so far,
    // including tests that ran earlier, but not of child processes.
    EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "peak RSS in KiB";
}

}  // namespace
}  // namespace halvo
