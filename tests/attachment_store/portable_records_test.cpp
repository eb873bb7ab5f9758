/*
 * Pins the JSON form of attachment records and text segments, and the checks that reading applies
 * before a record is accepted. The tests build values or JSON texts, run them through the writer,
 * the parser or a helper, and compare the result or the exact error message; some parse the
 * writer's output back, so writer and reader must change together. Reading is more than decoding:
 * it fills defaults, turns backslashes into slashes, sorts linked notes, refuses paths that do not
 * belong to the record's hash and drops image derivatives that name a wrong path.
 */
#include "attachment_store/portable_records.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

// The id in the records below has only 24 of these letters in a row, so searching a record for all
// 64 finds the fileHash value and not the id.
const std::string k_hash(64, 'a');

std::string minimal_record(const std::string& extra_members) {
    return R"({"id": "att_aaaaaaaaaaaaaaaaaaaaaaaa", "fileHash": ")" + k_hash +
           R"(", "relativePath": "assets/2024-01-01_a.pdf", "originalName": "a.pdf", "mimeType": "application/pdf",
            "fileSize": 12, "createdAt": "2024-01-01T00:00:00+00:00")" + extra_members + "}";
}

// Fields left unset go two ways: schemaVersion, textSource, linkedNotePaths and generationVersion
// are written with their defaults, while an absent optional such as textPath gives no key at all.
// A sourceMetadata that is set but empty is written as {}, so it stays apart from an absent one
// when read back.
TEST(PortableRecordJson, WritesDeclaredOrderTwoSpacesNoTrailingNewline) {
    PortableAttachmentRecord r;
    r.id = "att_aaaaaaaaaaaaaaaaaaaaaaaa";
    r.fileHash = k_hash;
    r.relativePath = "assets/a.png";
    r.originalName = "a.png";
    r.mimeType = "image/png";
    r.fileSize = 7;
    r.createdAt = "2024-01-01T00:00:00+00:00";
    r.sourceKind = "image";
    r.sourceMetadata = AttachmentSourceMetadata{};
    r.pageId = "pg_1";
    PortableImageDerivativeRecord d;
    d.profileId = "universal-v1";
    d.optimizerVersion = 1;
    d.derivativeRelativePath = "_halvo/attachments/derivatives/" + k_hash + "/universal-v1.webp";
    d.optimizedBytes = 3;
    d.sourceHash = k_hash;
    r.imageDerivatives.push_back(d);
    const std::string want = R"({
  "schemaVersion": 4,
  "id": "att_aaaaaaaaaaaaaaaaaaaaaaaa",
  "fileHash": ")" + k_hash + R"(",
  "relativePath": "assets/a.png",
  "originalName": "a.png",
  "mimeType": "image/png",
  "fileSize": 7,
  "createdAt": "2024-01-01T00:00:00+00:00",
  "textSource": "none",
  "sourceKind": "image",
  "sourceMetadata": {},
  "pageId": "pg_1",
  "linkedNotePaths": [],
  "imageDerivatives": [
    {
      "profileId": "universal-v1",
      "optimizerVersion": 1,
      "generationVersion": 0,
      "derivativeRelativePath": "_halvo/attachments/derivatives/)" + k_hash + R"(/universal-v1.webp",
      "optimizedBytes": 3,
      "sourceHash": ")" + k_hash + R"("
    }
  ]
})";
    // Writer and reader are both held to the same literal text, which catches a pair that agree
    // with each other on a wrong form.
    EXPECT_EQ(write_portable_record_json(r), want);
    ASSERT_OK_AND_ASSIGN(auto back, parse_portable_record_json(want));
    EXPECT_EQ(back, r);
}

// An unknown key is skipped whatever its value, even when it comes twice, as future does here; a
// repeated known key is refused, as the id case in the next test shows. A null counts as absent
// for sourceMetadata and pageId, but linkedNotePaths and imageDerivatives refuse it.
TEST(PortableRecordJson, ReadsDefaultsNullsAndUnknownKeys) {
    ASSERT_OK_AND_ASSIGN(auto r, parse_portable_record_json(minimal_record(
                                     R"(, "sourceMetadata": null, "pageId": null, "future": [1, {"x": 2}], "future": 3,
                                         "relativePath2": "x")")));
    EXPECT_EQ(r.schemaVersion, 4u);
    EXPECT_EQ(r.textSource, "none");
    EXPECT_EQ(r.sourceKind, "document");
    EXPECT_FALSE(r.sourceMetadata);
    EXPECT_TRUE(r.linkedNotePaths.empty());

    // Zero and blank values count as not given: schemaVersion 0 becomes 4 and a textSource of one
    // space becomes none. Without its leading ./ the second path equals the first, so three
    // entries come back as two, sorted.
    ASSERT_OK_AND_ASSIGN(auto zero, parse_portable_record_json(minimal_record(
                                        R"(, "schemaVersion": 0, "textSource": " ", "sourceKind": "",
                                            "linkedNotePaths": ["b.md", "./b.md", "a.md"])")));
    EXPECT_EQ(zero.schemaVersion, 4u);
    EXPECT_EQ(zero.textSource, "none");
    EXPECT_EQ(zero.sourceKind, "document");
    EXPECT_EQ(zero.linkedNotePaths, (std::vector<std::string>{"a.md", "b.md"}));
}

TEST(PortableRecordJson, RefusesMalformedRecords) {
    struct Case {
        std::string text;
        const char* want;
    };
    const Case cases[] = {
        {R"({"id": "x"})", "missing field `fileHash`"},
        {minimal_record("").replace(minimal_record("").find(R"("fileSize": 12, )"), 16, ""), "missing field `fileSize`"},
        {minimal_record(R"(, "id": "again")"), "duplicate field `id`"},
        {minimal_record(R"(, "imageDerivatives": null)"), "invalid type: null, expected a sequence"},
        {minimal_record(R"(, "linkedNotePaths": null)"), "invalid type: null, expected a sequence"},
        {minimal_record(R"(, "schemaVersion": -1)"), "invalid value: integer `-1`, expected u32"},
        {minimal_record(R"(, "schemaVersion": 4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {minimal_record(R"(, "imageDerivatives": [{"sourceHash": "x"}])"), "missing field `profileId`"},
        {minimal_record("") + " x", "trailing characters at line 2 column 71"},
        {"[]", "invalid type: sequence, expected struct PortableAttachmentRecord"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_portable_record_json(c.text);
        // Fatal, since the next line needs an error to read.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.want);
    }
}

TEST(PortableRecordJson, RefusesPathsTheStoreDidNotFormat) {
    const std::string store = "_halvo/attachments/" + k_hash;
    struct Case {
        std::string members;
        const char* want;
    };
    // The third case is a path in the store for the right hash, but with the suffix of the text
    // file: lying in the store is not enough, the suffix must fit the key too.
    const Case cases[] = {
        {R"(, "textPath": "../../outside.txt")", "`textPath` is not the store's path for this hash"},
        {R"(, "textPath": "/etc/passwd")", "`textPath` is not the store's path for this hash"},
        {R"(, "segmentsPath": ")" + store + R"(.txt")", "`segmentsPath` is not the store's path for this hash"},
        {R"(, "extractionsPath": "notes/x.json")", "`extractionsPath` is not the store's path for this hash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        auto r = parse_portable_record_json(minimal_record(c.members));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.want);
    }
    // The rules broken here, in order: no absolute path, no parent step, no dot step, no folder
    // other than assets, no empty part, and a file name after assets.
    for (const char* relative : {"/etc/passwd", "assets/../../x", "assets/./a", "notes/a.pdf", "assets//a", "assets"}) {
        SCOPED_TRACE(relative);
        std::string text = minimal_record("");
        // 23 is the length of the path being replaced; the quotes around it stay in place.
        text.replace(text.find("assets/2024-01-01_a.pdf"), 23, relative);
        auto r = parse_portable_record_json(text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "invalid relativePath");
    }
    // A path, a short run of uppercase letters and an empty value. Store file names are built from
    // the hash, so its form is checked and not merely its presence.
    for (const char* hash : {"../x", "ABCDEF", ""}) {
        SCOPED_TRACE(hash);
        std::string text = minimal_record("");
        text.replace(text.find(k_hash), 64, hash);
        auto r = parse_portable_record_json(text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "invalid fileHash");
    }
    // Backslashes are separators before the check, and canonical paths pass.
    std::string text = minimal_record(R"(, "textPath": ")" + store + R"(.txt", "segmentsPath": "_halvo\\attachments\\)" +
                                      k_hash + R"(.segments.json")");
    // The literal is raw, so each double backslash reaches the parser as the JSON escape for a
    // single one.
    text.replace(text.find("assets/2024-01-01_a.pdf"), 23, R"(assets\\sub\\a.pdf)");
    ASSERT_OK_AND_ASSIGN(auto ok, parse_portable_record_json(text));
    EXPECT_EQ(ok.relativePath, "assets/sub/a.pdf");
    EXPECT_EQ(ok.segmentsPath, store + ".segments.json");
}

// A wrong derivative path costs only that entry, whereas a wrong textPath refuses the whole
// record. Of the four entries two remain: the first, with the proper path, and the last, which
// names none.
TEST(PortableRecordJson, DropsDerivativesNamingAnotherPath) {
    const std::string good = "_halvo/attachments/derivatives/" + k_hash + "/universal-v1.webp";
    // The third entry has the right folder and starts with the right profile name, then goes on
    // with ./x, so comparing a prefix would let it through.
    const std::string members = R"(, "imageDerivatives": [
        {"profileId": "universal-v1", "sourceHash": "h", "derivativeRelativePath": ")" + good + R"("},
        {"profileId": "universal-v1", "sourceHash": "h", "derivativeRelativePath": "../../x.webp"},
        {"profileId": "universal-v1", "sourceHash": "h", "derivativeRelativePath": "_halvo/attachments/derivatives/)" +
                                k_hash + R"(/universal-v1./x"},
        {"profileId": "universal-v1", "sourceHash": "h"}])";
    ASSERT_OK_AND_ASSIGN(auto r, parse_portable_record_json(minimal_record(members)));
    ASSERT_EQ(r.imageDerivatives.size(), 2u);
    EXPECT_EQ(r.imageDerivatives[0].derivativeRelativePath, good);
    // Index 1 is the fourth entry of the input, moved up after the two before it were dropped.
    EXPECT_FALSE(r.imageDerivatives[1].derivativeRelativePath);
}

TEST(PortableRecordHelpers, NormalizesLinkedNotePaths) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> want;
    };
    // In the second case the last entry loses its surrounding whitespace and every leading ./ and
    // is kept as c.md. The path under _halvo and the name with the uppercase extension are left
    // out without an error.
    const Case cases[] = {
        {{".\\notes\\a.md"}, {"notes/a.md"}},
        {{"_halvo/x.md", "a.MD", " ./././c.md \n"}, {"c.md"}},
        {{"b.md", "a.md", "./b.md"}, {"a.md", "b.md"}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_linked_note_paths(c.in), c.want);
}

TEST(PortableRecordHelpers, TextSourceForMime) {
    struct Case {
        const char* mime;
        bool has_text;
        const char* want;
    };
    // The MIME type is matched with regard to case, so application/PDF ends up as manual, as
    // text/plain does. Without text the type no longer counts: even application/pdf gives none.
    const Case cases[] = {{"application/pdf", true, "pdf_text"},  {"application/PDF", true, "manual"},
                          {"application/epub+zip", true, "epub_text"}, {"text/plain", true, "manual"},
                          {"application/pdf", false, "none"}};
    for (const auto& c : cases) EXPECT_EQ(text_source_for_mime(c.mime, c.has_text), c.want) << c.mime;
}

// A segment without content is refused rather than read as empty, unlike the optional fields of a
// record, which get defaults.
TEST(PortableSegmentsJson, RoundTripsAndRequiresEveryField) {
    std::vector<AttachmentSegment> segments = {{1, "L", "chunk-1", "one"}, {2, "L", "chunk-2", "two"}};
    ASSERT_OK_AND_ASSIGN(auto back, parse_portable_segments_json(write_portable_segments_json(segments)));
    EXPECT_EQ(back, segments);
    EXPECT_EQ(write_portable_segments_json({}), "[]");
    auto missing = parse_portable_segments_json(R"([{"ordinal": 1, "label": "L", "locator": "x"}])");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "missing field `content`");
}

// Segments files are read the same whatever their layout: as the store writes them, compact, in
// another key order, with keys the store does not know, with escapes of every kind; and what is
// malformed is refused with the same errors.
TEST(PortableSegmentsJson, ReadsEveryLayoutAlikeAndRefusesWhatIsMalformed) {
    // 18446744073709551615 is 2^64 - 1, the largest u64, and would lose digits if it passed
    // through a double. The nul is added as a character because a string built from a plain
    // literal ends at its first nul. The last content puts a long plain run, an escaped quote and
    // a short tail into one string.
    const std::vector<AttachmentSegment> tricky = {
        {0, "", "", ""},
        {7, "quote \" back \\ slash /", "tab\tline\nfeed\r", std::string("bell \x07 nul ") + '\0' + " end"},
        {18446744073709551615ull, "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80", std::string(5000, 'x') + "\"" + std::string(7, 'y')},
    };
    ASSERT_OK_AND_ASSIGN(auto back, parse_portable_segments_json(write_portable_segments_json(tricky)));
    EXPECT_EQ(back, tricky);

    struct Case {
        const char* text;
        std::vector<AttachmentSegment> want;
        const char* error;  // the whole message; empty when the text reads
    };
    // The accent reaches the parser in two ways: as a JSON escape in the raw literals, and as the
    // character itself in the tab-indented one, where the compiler resolves it. Both must read as
    // this value.
    const std::vector<AttachmentSegment> one = {{3, "L", "chunk-3", "c\u00e9\n"}};
    // JSON allows no leading zeros, so 03 is read as 0 and the 3 at column 14 is unexpected. The x
    // after the closed array stands at column 57, and the unescaped tab inside content at column
    // 53. An ordinal in quotes is not converted to a number.
    const Case cases[] = {
        {R"([{"ordinal":3,"label":"L","locator":"chunk-3","content":"c\u00e9\n"}])", one, ""},
        {"\t[ {\r\n \"content\" : \"c\u00e9\\n\" , \"locator\":\"chunk-3\",\"label\":\"L\",\"ordinal\":3} ]\n", one, ""},
        {R"([{"ordinal":3,"extra":{"a":[1,2]},"label":"L","locator":"chunk-3","content":"c\u00e9\n"}])", one, ""},
        {R"([{"ordinal":3,"label":"L","locator":"chunk-\u0033","content":"c\u00e9\n"}])", one, ""},
        {"[]", {}, ""},
        {R"([{"ordinal":3,"label":"L","label":"M","locator":"x","content":"c"}])", {}, "duplicate field `label`"},
        {R"([{"ordinal":-1,"label":"L","locator":"x","content":"c"}])", {}, "invalid value: integer `-1`, expected u64"},
        {R"([{"ordinal":"3","label":"L","locator":"x","content":"c"}])", {}, "invalid type: string \"3\", expected u64"},
        {R"([{"ordinal":3,"label":"L","locator":"x"}])", {}, "missing field `content`"},
        {R"([{"ordinal":3,"label":"L","locator":"x","content":"c"}] x)", {}, "trailing characters at line 1 column 57"},
        {R"([{"ordinal":03,"label":"L","locator":"x","content":"c"}])", {}, "expected `,` or `}` at line 1 column 14"},
        {"[{\"ordinal\":3,\"label\":\"L\",\"locator\":\"x\",\"content\":\"a\tb\"}]", {},
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 53"},
        {R"({"ordinal":3})", {}, "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = parse_portable_segments_json(c.text);
        // An empty message marks a text that must parse; want is compared only then.
        if (*c.error) {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().to_string(), c.error);
        } else {
            ASSERT_OK(read);
            EXPECT_EQ(*read, c.want);
        }
    }
}

}  // namespace
}  // namespace halvo
