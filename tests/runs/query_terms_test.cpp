/*
 * Pins how a query is split into lower-cased terms and how those terms are then sorted into
 * content, domain, control and dropped lists, while the raw list keeps the full split.
 */
#include "runs/query_terms.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvo {
namespace {

using Terms = std::vector<std::string>;

TEST(SplitQueryTerms, Cases) {
    struct Case {
        const char* text;
        Terms pieces;
    };
    // Letters and numbers form terms and other characters separate them, in runs or alone; repeats
    // are kept.
    const Case cases[] = {
        {"What are MY tasks?", {"what", "are", "my", "tasks"}},
        {"  spaced--out,,words  ", {"spaced", "out", "words"}},
        {"Über café 2026", {"Über", "café", "2026"}},  // only ASCII letters are lowered
        {"x²+Ⅻ", {"x²", "Ⅻ"}},                         // other-number and letter-number count
        {"a_b", {"a", "b"}},
        {"repeat repeat", {"repeat", "repeat"}},
        {"", {}},
        {"!!!", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_query_terms(c.text), c.pieces);
    }
}

TEST(QueryTermClasses, Cases) {
    struct Case {
        const char* text;
        QueryTermClasses want;  // raw, content, domain, control, dropped
    };
    // Each raw term ends up in one of the other four lists, in query order. In "Invoice 2024
    // invoice of ACME" the first "invoice" and "acme" are content, while the number, the repeated
    // "invoice" and "of" are dropped. In the last case the two-letter terms are dropped and "efg"
    // stays.
    const Case cases[] = {
        {"what are my tasks due today",
         {{"what", "are", "my", "tasks", "due", "today"}, {"today"}, {"tasks", "due"}, {"what"}, {"are", "my"}}},
        {"Invoice 2024 invoice of ACME",
         {{"invoice", "2024", "invoice", "of", "acme"}, {"invoice", "acme"}, {}, {}, {"2024", "invoice", "of"}}},
        {"find the PDF receipts please",
         {{"find", "the", "pdf", "receipts", "please"}, {}, {"pdf", "receipts"}, {"find", "please"}, {"the"}}},
        {"über 12345 résumé",
         {{"über", "12345", "résumé"}, {"über", "résumé"}, {}, {}, {"12345"}}},
        {"ab cd efg", {{"ab", "cd", "efg"}, {"efg"}, {}, {}, {"ab", "cd"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QueryTermClasses got = query_term_classes(c.text);
        EXPECT_EQ(got.raw_terms, c.want.raw_terms);
        EXPECT_EQ(got.content_terms, c.want.content_terms);
        EXPECT_EQ(got.domain_terms, c.want.domain_terms);
        EXPECT_EQ(got.control_terms, c.want.control_terms);
        EXPECT_EQ(got.dropped_terms, c.want.dropped_terms);
    }
}

}  // namespace
}  // namespace halvo
