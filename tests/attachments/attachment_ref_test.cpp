// The attachment records a chat message carries, read from the page's JSON and written back.
#include "attachments/attachment_ref.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

// A parse error is returned as it is, so callers see one kind of Result whichever step failed.
Result<std::vector<AttachmentRef>> read(std::string_view text) {
    auto node = parse_json_text(text);
    if (!node.ok()) return node.error();
    return attachment_refs_from_value(node.value());
}

// The five required keys without braces, so a test can append more keys after a comma. It is 107
// characters long, and error columns expected below include that length.
const std::string k_required = R"("id":"att_1","absolutePath":"/v/a.png","relativePath":"a.png","mimeType":"image/png","originalName":"a.png")";

TEST(AttachmentRef, ReadsWhatThePageSends) {
    // An unknown key is skipped, even with an object as its value, and does not come back in the
    // output. A null (extractedText) and a missing key (width) both read as nullopt, and a
    // negative width is kept as it is.
    ASSERT_OK_AND_ASSIGN(auto refs,
                         read(R"([{)" + k_required +
                              R"(,"extractedText":null,"optimizedBytes":12,"optimizedWidth":-1,"unknown":{"x":1},)"
                              R"("resolvedProviderImage":{"candidateVersion":1,"source":"optimized_derivative","path":"/v/d.webp",)"
                              R"("mime":"image/webp","bytes":12,"validatedProvider":"anthropic-api",)"
                              R"("validForRequestedProvider":true,"optimizationStatus":"ready"}}])"));
    ASSERT_EQ(refs.size(), 1u);
    const auto& ref = refs[0];
    EXPECT_EQ(ref.id, "att_1");
    EXPECT_EQ(ref.extractedText, std::nullopt);
    EXPECT_EQ(ref.optimizedBytes, 12);
    EXPECT_EQ(ref.optimizedWidth, -1);
    // Must be an ASSERT, since the next lines dereference the optional.
    ASSERT_TRUE(ref.resolvedProviderImage);
    EXPECT_EQ(ref.resolvedProviderImage->path, "/v/d.webp");
    EXPECT_EQ(ref.resolvedProviderImage->width, std::nullopt);
    // Written back with every key in field order, absent values null.
    EXPECT_EQ(to_json(ref).dump(),
              R"({)" + k_required +
                  R"(,"extractedText":null,"optimizedAbsolutePath":null,"optimizedRelativePath":null,)"
                  R"("optimizedMimeType":null,"optimizedBytes":12,"optimizedWidth":-1,"optimizedHeight":null,)"
                  R"("optimizedHash":null,"imageOptimizationStatus":null,"resolvedProviderImage":{"candidateVersion":1,)"
                  R"("source":"optimized_derivative","path":"/v/d.webp","relativePath":null,"mime":"image/webp","bytes":12,)"
                  R"("width":null,"height":null,"validatedProvider":"anthropic-api","validForRequestedProvider":true,)"
                  R"("optimizationStatus":"ready","fallbackReason":null}})");
}

TEST(AttachmentRef, ArrayFormHoldsEveryValueInOrder) {
    // Fifteen values without keys, in the order to_json writes them: six texts, then nine nulls.
    // An absent value needs its null here, because position alone tells the fields apart.
    ASSERT_OK_AND_ASSIGN(auto refs, read(R"([["att_2","/v/b.pdf","b.pdf","application/pdf","b.pdf","text",)"
                                         R"(null,null,null,null,null,null,null,null,null]])"));
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].originalName, "b.pdf");
    EXPECT_EQ(refs[0].extractedText, "text");
}

// The whole message is compared, position included. The column is that of the last character read
// when the fault shows: the end of a bad value, the end of a repeated key, or the closing brace of
// a record that lacks a key. For "12" that is 2 characters of "[{", 107 of k_required, 18 up to
// the colon and 4 for the value, 131 in all.
TEST(AttachmentRef, RefusesMalformedRecords) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // Changing any input text, even by a blank, can move the expected column. The integer cases
    // separate the two widths: optimizedBytes must fit a signed 64-bit integer, candidateVersion
    // an unsigned 16-bit one, so 70000 is over its maximum of 65535.
    const Case cases[] = {
        {"not a list", R"({"id":"x"})", "invalid type: map, expected a sequence at line 1 column 10"},
        {"missing required key", R"([{"id":"att_1","absolutePath":"/a","relativePath":"a","mimeType":"text/plain"}])",
         "missing field `originalName` at line 1 column 78"},
        {"repeated key", R"([{"id":"a","id":"b"}])", "duplicate field `id` at line 1 column 15"},
        {"wrong type", "[{" + k_required + R"(,"optimizedBytes":"12"}])", R"(invalid type: string "12", expected i64 at line 1 column 131)"},
        {"a fraction", "[{" + k_required + R"(,"optimizedBytes":1.5}])", "invalid type: floating point `1.5`, expected i64 at line 1 column 130"},
        {"too large for 64 bits", "[{" + k_required + R"(,"optimizedBytes":18446744073709551615}])",
         "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 147"},
        {"a candidate version over 16 bits", "[{" + k_required +
             R"(,"resolvedProviderImage":{"candidateVersion":70000,"source":"s","path":"p","mime":"m","bytes":1,)"
             R"("validatedProvider":"v","validForRequestedProvider":true,"optimizationStatus":"ready"}}])",
         "invalid value: integer `70000`, expected u16 at line 1 column 159"},
        {"a candidate without its status", "[{" + k_required +
             R"(,"resolvedProviderImage":{"candidateVersion":1,"source":"s","path":"p","mime":"m","bytes":1,)"
             R"("validatedProvider":"v","validForRequestedProvider":true}}])",
         "missing field `optimizationStatus` at line 1 column 258"},
        {"an element that is no record", R"([7])", "invalid type: integer `7`, expected struct AttachmentRef at line 1 column 2"},
        {"an array of the wrong length", R"([["att_1","/a","a","text/plain","a"]])",
         "invalid length 5, expected struct AttachmentRef with 15 elements at line 1 column 36"},
    };
    for (const auto& c : cases) {
        // The messages below do not say which input was read, so the trace adds the case's name to
        // a failure.
        SCOPED_TRACE(c.name);
        auto refs = read(c.text);
        // Ends the test if a malformed record was accepted, as there would be no error to read in
        // the next line.
        ASSERT_FALSE(refs.ok());
        EXPECT_EQ(refs.error().to_string(), c.error);
    }
}

}  // namespace
}  // namespace halvo
