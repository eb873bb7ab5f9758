/*
 * Builds EPUB archives in a temporary folder and checks what extract_epub_text makes of them:
 * segments, locators, labels, metadata, error texts and messages on standard error. The fixture's
 * book() zips a container, a package and documents, and extract() runs the extraction with
 * standard error captured. words() and chapter() make text of an exact byte length, against which
 * the expected cuts and thresholds are counted. EpubChunks calls chunk_epub_text directly, without
 * an archive.
 */
#include "ebook/epub_text.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ebook/epub_chapters.h"
#include "ebook/epub_fixtures.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::container_xml;
using testing::ManifestItem;
using testing::package_xml;
using testing::TempDir;
using testing::xhtml;
using testing::ZipEntry;

// Words of four letters and single blanks, exactly `bytes` long, ending in a letter.
std::string words(size_t bytes) {
    // The position modulo 5 picks the byte: 0 to 3 give a to d and 4 gives a blank, so words(12)
    // is "abcd abcd ab". Blanks sit at offsets 4, 9, 14 and so on, which the expected chunk sizes
    // rely on.
    std::string text;
    while (text.size() < bytes) text += text.size() % 5 == 4 ? ' ' : static_cast<char>('a' + text.size() % 5);
    // A length divisible by 5 would end in a blank, which extraction trims. The z keeps the count,
    // so words(80) still gives 80 bytes of text.
    if (!text.empty() && text.back() == ' ') text.back() = 'z';
    return text;
}

// The extracted text is the heading, one blank and the words, `bytes` long in total:
// chapter("One", 200) uses words(196). `bytes` must be greater than the heading's length, or the
// unsigned subtraction wraps round.
std::string chapter(const std::string& heading, size_t bytes) {
    return xhtml("", "<h1>" + heading + "</h1><p>" + words(bytes - heading.size() - 1) + "</p>");
}

class EpubTest : public ::testing::Test {
protected:
    // A book: container, package at `package_path`, and documents.
    fs::path book(const std::string& package_path, const std::string& package, std::vector<ZipEntry> documents,
                  bool encrypt_container = false) {
        // The mimetype entry comes first, as the EPUB format asks. `package_path` is both what the
        // container declares and the name the package is stored under, so the two agree.
        std::vector<ZipEntry> entries = {{"mimetype", "application/epub+zip"},
                                         {"META-INF/container.xml", container_xml(package_path), encrypt_container},
                                         {package_path, package}};
        // `documents` is this call's own copy, so moving from it leaves a caller's list, such as
        // chapter_ok in Failures, usable for the next book.
        for (auto& d : documents) entries.push_back(std::move(d));
        // The counter gives each book of a test its own file, so a later book does not overwrite
        // an earlier one.
        auto path = m_dir / ("book" + std::to_string(m_count++) + ".epub");
        testing::write_zip(path, entries);
        return path;
    }
    // Extraction with standard error captured.
    std::pair<Result<ExtractedAttachmentText>, std::string> extract(const fs::path& path) {
        ::testing::internal::CaptureStderr();
        // googletest allows one capture of standard error at a time, so the capture started above
        // has to be ended by GetCapturedStderr before the next extraction.
        auto result = extract_epub_text(path);
        return {std::move(result), ::testing::internal::GetCapturedStderr()};
    }
    TempDir m_dir;
    int m_count = 0;
};

// Joins ordinal and locator, as in "1 c1.xhtml#chunk-1", so that one comparison checks the number,
// order and naming of the segments.
std::vector<std::string> locators(const ExtractedAttachmentText& book) {
    std::vector<std::string> out;
    for (const auto& s : book.segments) out.push_back(std::to_string(s.ordinal) + " " + s.locator);
    return out;
}

// Hrefs are resolved from the package's folder. A leading slash starts at the archive's root, and
// ".." stops there: "../../c1.xhtml" from OEBPS gives c1.xhtml. The document is stored under
// `entry`, so a path resolved wrongly finds nothing to read.
TEST_F(EpubTest, EntryPathsFromThePackageFolder) {
    struct Case {
        const char* package_path;
        const char* href;
        const char* entry;
    };
    const Case cases[] = {
        {"content.opf", "Text/c1.xhtml", "Text/c1.xhtml"},
        {"OEBPS/content.opf", "Text/c1.xhtml", "OEBPS/Text/c1.xhtml"},
        {"OEBPS/content.opf", "/OEBPS/c1.xhtml", "OEBPS/c1.xhtml"},
        {"OEBPS/Sub/content.opf", "../Text/./c1.xhtml", "OEBPS/Text/c1.xhtml"},
        {"OEBPS/content.opf", "../../c1.xhtml", "c1.xhtml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.href);
        auto path = book(c.package_path, package_xml("", {{"c1", c.href}}, {"c1"}), {{c.entry, chapter("One", 200)}});
        auto [result, printed] = extract(path);
        ASSERT_OK(result);
        // The locator carries the resolved entry name, not the href as written in the manifest.
        EXPECT_EQ(locators(*result), std::vector<std::string>{std::string("1 ") + c.entry + "#chunk-1"});
        EXPECT_EQ(result->segments[0].label, "One");
        EXPECT_EQ(result->textSource, "epub_text");
        EXPECT_EQ(result->sourceKind, "ebook");
    }
}

// Two of the six spine references give a chapter. ncx is an empty document of another media type,
// "missing" has no manifest item, the cover has 5 bytes of text, and "short" has 79, one below the
// least a chapter needs.
TEST_F(EpubTest, SpineItemsThatGiveNoChapter) {
    auto package = package_xml("<dc:title>Book</dc:title>",
                               {{"ncx", "toc.ncx", "application/x-dtbncx+xml"},
                                {"cover", "cover.xhtml"},
                                {"c1", "c1.xhtml"},
                                {"short", "short.xhtml"},
                                {"exact", "exact.xhtml"}},
                               {"ncx", "missing", "cover", "c1", "short", "exact"});
    // Chapter texts of 79 and 80 bytes; the cover holds an image and a short caption.
    auto path = book("content.opf", package,
                     {{"toc.ncx", "<ncx/>"},
                      {"cover.xhtml", xhtml("", "<img src='c.jpg'/><p>Cover</p>")},
                      {"c1.xhtml", chapter("First", 300)},
                      {"short.xhtml", xhtml("", "<p>" + words(79) + "</p>")},
                      {"exact.xhtml", xhtml("", "<p>" + words(80) + "</p>")}});
    auto [result, printed] = extract(path);
    ASSERT_OK(result);
    // These items are passed over silently, unlike the unreadable ones in EncryptedEntries.
    EXPECT_EQ(printed, "");
    // Ordinals count the segments kept, not spine positions, so the sixth reference gets 2.
    EXPECT_EQ(locators(*result), (std::vector<std::string>{"1 c1.xhtml#chunk-1", "2 exact.xhtml#chunk-1"}));
    // The document has neither heading nor title, so the label comes from its file name.
    EXPECT_EQ(result->segments[1].label, "exact");
    EXPECT_EQ(result->metadata->title, "Book");
}

// A label is the first heading that is not blank, else the head's title, else the file name
// without its extension and with "_" and "-" turned into blanks. A name that is nothing but
// ".xhtml" stays whole.
TEST_F(EpubTest, LabelsAndText) {
    struct Case {
        const char* href;
        std::string document;
        std::string label;
        std::string text;
    };
    const std::string long_text = words(100);
    // In the text, runs of whitespace shrink to one blank, and an element's edge also counts as a
    // blank, so "<b>Hel</b>lo" becomes "Hel lo".
    const Case cases[] = {
        {"Text/part_two-a.xhtml", xhtml("", "<p>" + long_text + "</p>"), "part two a", long_text},
        {"Text/.xhtml", xhtml("", "<p>" + long_text + "</p>"), ".xhtml", long_text},
        {"c.xhtml", xhtml("<title>T</title>", "<h1> </h1><h2>  The \n  Start  </h2><p>" + long_text + "</p>"),
         "The Start", "The Start " + long_text},
        {"c.xhtml", xhtml("<title>Head Title</title>", "<p><b>Hel</b>lo " + long_text + "</p><ul><li>x</li></ul>"),
         "Head Title", "Hel lo " + long_text + " x"},
        // A body of exactly 40 bytes is not used: the root's text (with the head's title) is.
        {"c.xhtml", xhtml("<title>" + words(50) + "</title>", "<p>" + words(40) + "</p>"), words(50),
         words(50) + " " + words(40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto path = book("content.opf", package_xml("", {{"c", c.href}}, {"c"}), {{c.href, c.document}});
        auto [result, printed] = extract(path);
        ASSERT_OK(result);
        ASSERT_EQ(result->segments.size(), 1u);
        EXPECT_EQ(result->segments[0].label, c.label);
        EXPECT_EQ(result->segments[0].content, c.text);
        EXPECT_EQ(result->text, c.text);
    }
}

TEST_F(EpubTest, ChunksOrdinalsAndRepeatedItems) {
    // One unbroken 1,900-byte word is cut after byte 1801.
    auto word = book("content.opf", package_xml("", {{"w", "w.xhtml"}}, {"w"}),
                     {{"w.xhtml", xhtml("", "<p>" + std::string(1900, 'w') + "</p>")}});
    auto [cut, cut_printed] = extract(word);
    ASSERT_OK(cut);
    // There is no blank to cut at, so the word itself is split and no byte is lost: 1801 + 99 =
    // 1900.
    ASSERT_EQ(cut->segments.size(), 2u);
    EXPECT_EQ(cut->segments[0].content.size(), 1801u);
    EXPECT_EQ(cut->segments[1].content.size(), 99u);

    // Chapters of three and two segments, the second listed twice in the spine.
    auto path = book("OEBPS/content.opf", package_xml("", {{"a", "a.xhtml"}, {"b", "b.xhtml"}}, {"a", "b", "b"}),
                     {{"OEBPS/a.xhtml", chapter("A", 5000)}, {"OEBPS/b.xhtml", chapter("B", 2500)}});
    auto [result, printed] = extract(path);
    ASSERT_OK(result);
    // Chunk numbers start again at 1 for each spine item while ordinals run on through the book.
    // The repeated b.xhtml therefore gives the same two locators again, under ordinals 6 and 7.
    EXPECT_EQ(locators(*result),
              (std::vector<std::string>{"1 OEBPS/a.xhtml#chunk-1", "2 OEBPS/a.xhtml#chunk-2", "3 OEBPS/a.xhtml#chunk-3",
                                        "4 OEBPS/b.xhtml#chunk-1", "5 OEBPS/b.xhtml#chunk-2", "6 OEBPS/b.xhtml#chunk-1",
                                        "7 OEBPS/b.xhtml#chunk-2"}));
    // The book's whole text is its segments in order with an empty line between them, across
    // chapters as well as within one.
    std::string joined;
    for (const auto& s : result->segments) joined += (joined.empty() ? "" : "\n\n") + s.content;
    EXPECT_EQ(result->text, joined);
}

// The prose is cut at the blank at offset 1799, which is dropped: 1799 + 1 + 700 = 2500. In the
// second case the two lines are packed into one chunk with two bytes between them, 300 + 2 + 1790
// = 2092, so a packed chunk may be longer than a single piece. Blank text gives no chunk at all,
// not an empty one.
TEST(EpubChunks, PiecesAndPacking) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<size_t> want;
    };
    const Case cases[] = {
        {"2,500 bytes of prose", words(2500), {1799, 700}},
        {"300 then 1,790", words(300) + "\n" + std::string(1790, 'y'), {2092}},
        {"short", "a b", {3}},
        {"blank", " \n ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> sizes;
        for (const auto& chunk : chunk_epub_text(c.text)) sizes.push_back(chunk.size());
        EXPECT_EQ(sizes, c.want);
    }
}

// The first title is blank and is passed over, the second is trimmed and used, and the third is
// ignored.
TEST_F(EpubTest, Metadata) {
    auto package = package_xml(R"(<dc:title> </dc:title><dc:title>  Tom &amp; Jerry &#233;t&#xE9;  </dc:title>
        <dc:title>Second</dc:title><dc:creator>Ann</dc:creator><dc:language>en</dc:language>)",
                               {{"c", "c.xhtml"}}, {"c"});
    auto [result, printed] = extract(book("content.opf", package, {{"c.xhtml", chapter("C", 200)}}));
    ASSERT_OK(result);
    // Decimal 233 and hexadecimal E9 are the same character, so both references give the UTF-8
    // bytes C3 A9.
    EXPECT_EQ(result->metadata, (AttachmentSourceMetadata{"Tom & Jerry \xC3\xA9t\xC3\xA9", "Ann", "en"}));

    auto bare = package_xml("", {{"c", "c.xhtml"}}, {"c"});
    auto [without, without_printed] = extract(book("content.opf", bare, {{"c.xhtml", chapter("C", 200)}}));
    ASSERT_OK(without);
    // A package without these elements still yields metadata, with its fields at their defaults.
    EXPECT_EQ(without->metadata, AttachmentSourceMetadata{});
}

// An encrypted chapter costs the book that chapter and one printed line, while an encrypted
// container fails the whole extraction, since nothing else can be found without it.
TEST_F(EpubTest, EncryptedEntries) {
    auto package = package_xml("", {{"a", "a.xhtml"}, {"b", "b.xhtml"}}, {"a", "b"});
    ZipEntry locked{"b.xhtml", chapter("B", 200), true};
    auto [result, printed] = extract(book("content.opf", package, {{"a.xhtml", chapter("A", 200)}, locked}));
    ASSERT_OK(result);
    EXPECT_EQ(locators(*result), std::vector<std::string>{"1 a.xhtml#chunk-1"});
    EXPECT_EQ(printed, "[ebook] skipping unreadable spine item b.xhtml: reading ZIP entry b.xhtml\n");

    auto [failed, failed_printed] =
        extract(book("content.opf", package, {{"a.xhtml", chapter("A", 200)}}, /*encrypt_container=*/true));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "reading ZIP entry META-INF/container.xml");
}

// Each case must fail with exactly the given message, which shows the step that stopped the
// extraction.
TEST_F(EpubTest, Failures) {
    auto not_zip = m_dir / "plain.epub";
    testing::write_file(not_zip, "not a zip");
    auto fifo = m_dir / "fifo.epub";
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so an
    // extraction that simply opened it would hang the test instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto no_rootfile = m_dir / "norootfile.epub";
    testing::write_zip(no_rootfile, {{"META-INF/container.xml", "<container><rootfiles><rootfile/></rootfiles></container>"}});
    auto no_package = m_dir / "nopackage.epub";
    testing::write_zip(no_package, {{"META-INF/container.xml", container_xml("missing.opf")}});
    auto chapter_ok = std::vector<ZipEntry>{{"c.xhtml", chapter("C", 200)}};
    struct Case {
        fs::path path;
        std::string want;
    };
    // The two cases on spine content differ: one spine is empty although the chapter exists, the
    // other lists a document with just 4 bytes of text. Offset 21 is where the name in the wrong
    // end tag begins: 9 bytes of "<package>", 10 of "<metadata>" and 2 of "</". The entity nbsp
    // belongs to HTML and is not predefined in XML.
    const Case cases[] = {
        {m_dir / "missing.epub", "opening EPUB " + (m_dir / "missing.epub").string()},
        {fifo, "opening EPUB " + fifo.string()},
        {not_zip, "reading EPUB ZIP archive"},
        {no_rootfile, "EPUB container.xml did not declare a rootfile"},
        {no_package, "reading ZIP entry missing.opf"},
        {book("content.opf", package_xml("", {{"c", "c.xhtml"}}, {}), chapter_ok),
         "EPUB did not contain readable XHTML spine content"},
        {book("content.opf", package_xml("", {{"c", "c.xhtml"}}, {"c"}), {{"c.xhtml", xhtml("", "tiny")}}),
         "EPUB did not contain readable XHTML spine content"},
        {book("content.opf", "<package><metadata></package>", chapter_ok), "Start-end tags mismatch at offset 21"},
        {book("content.opf", "<package><item id='a' href='a&nbsp;b' media-type='x'/></package>", chapter_ok),
         "unrecognized entity `nbsp`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto [result, printed] = extract(c.path);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.want);
    }
}

TEST_F(EpubTest, OversizedEntriesAreNotInflated) {
    auto package = package_xml("", {{"a", "a.xhtml"}, {"big", "big.xhtml"}}, {"big", "a"});
    // 64u << 20 is 67108864, so this entry is one byte over the limit. Its zeros are streamed and
    // deflate to very little, which keeps both the test's memory and the archive small.
    ZipEntry big{"big.xhtml", "", false, (64u << 20) + 1};
    auto [result, printed] = extract(book("content.opf", package, {{"a.xhtml", chapter("A", 200)}, big}));
    ASSERT_OK(result);
    // The oversized item comes first in the spine but takes no ordinal, so a.xhtml is still number
    // 1.
    EXPECT_EQ(locators(*result), std::vector<std::string>{"1 a.xhtml#chunk-1"});
    // Two lines are expected: the first gives the declared size and the limit, the second is the
    // same skip message that an encrypted item gets.
    EXPECT_EQ(printed,
              "[ebook] big.xhtml is too large to read: entry declares 67108865 bytes, more than 67108864\n"
              "[ebook] skipping unreadable spine item big.xhtml: reading ZIP entry big.xhtml\n");
}

// A parser or tree walk that recursed once per level would run out of stack here. The depth is put
// in turn into the chapter, the container and the package, because each is read on its own.
TEST_F(EpubTest, DocumentsNestedFarDeeperThanTheStackReachesAreRead) {
    constexpr int k_levels = 300000;
    // Opens `tag` k_levels times, adds `inside`, then closes them all. For "span" that is 13 bytes
    // a level, about 3.9 million in total, well below the size limit tested above.
    auto nested = [&](const std::string& tag, const std::string& inside) {
        std::string out;
        for (int i = 0; i < k_levels; ++i) out += "<" + tag + ">";
        out += inside;
        for (int i = 0; i < k_levels; ++i) out += "</" + tag + ">";
        return out;
    };
    const std::string text = words(200);
    const std::string deep_chapter = xhtml("", "<h1>Deep</h1>" + nested("span", "<p>" + text + "</p>"));
    const std::string deep_container =
        "<container><rootfiles>" + nested("x", R"(<rootfile full-path="content.opf"/>)") + "</rootfiles></container>";
    const std::string deep_package = package_xml(nested("x", "<dc:title>Deep Book</dc:title>"), {{"c", "c.xhtml"}}, {"c"});
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::string label;
        std::optional<std::string> title;
    };
    // chapter("Plain", 206) holds words(200) after its heading and blank, the same text as the
    // deep chapter, so one expectation serves all three cases.
    const Case cases[] = {
        {"chapter",
         {{"META-INF/container.xml", container_xml("content.opf")},
          {"content.opf", package_xml("", {{"c", "c.xhtml"}}, {"c"})},
          {"c.xhtml", deep_chapter}},
         "Deep", std::nullopt},
        {"container",
         {{"META-INF/container.xml", deep_container},
          {"content.opf", package_xml("", {{"c", "c.xhtml"}}, {"c"})},
          {"c.xhtml", chapter("Plain", 206)}},
         "Plain", std::nullopt},
        {"package",
         {{"META-INF/container.xml", container_xml("content.opf")}, {"content.opf", deep_package}, {"c.xhtml", chapter("Plain", 206)}},
         "Plain", "Deep Book"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = m_dir / (std::string(c.name) + ".epub");
        // book() would write a container of its own, so the archive is written directly. It has no
        // mimetype entry, and extraction is expected to do without one.
        testing::write_zip(path, c.entries);
        auto [result, printed] = extract(path);
        ASSERT_OK(result);
        ASSERT_EQ(result->segments.size(), 1u);
        EXPECT_EQ(result->segments[0].label, c.label);
        EXPECT_EQ(result->text, c.label + " " + text);
        // A package without a title must leave it unset, not empty.
        EXPECT_EQ(result->metadata->title, c.title);
    }
}

}  // namespace
}  // namespace halvo
