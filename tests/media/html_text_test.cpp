/*
 * Checks how extract_html_text turns a page into a text and an optional title. The tests feed it
 * literal or generated HTML and compare the complete text or title, so one stray word or blank
 * fails a case. The generated word runs are numbered and sized around the fifty-word threshold,
 * which decides whether a selector's text is taken or the next selector is tried. When no selector
 * passes, the expected text holds every text node of the page, and several cases rely on that.
 */
#include "media/html_text.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

// "prefix1 prefix2 ... prefixN"
std::string words(const std::string& prefix, int count) {
    std::string out;
    for (int i = 1; i <= count; ++i) out += (i > 1 ? " " : "") + prefix + std::to_string(i);
    return out;
}

TEST(HtmlText, ChoosesTheFirstSelectorWithMoreThanFiftyWords) {
    struct Case {
        const char* name;
        std::string html;
        std::string want;
    };
    // Each excluded element holds a word of its own, so a leak of any one of them would show in
    // the text.
    const std::string exclusions =
        "<script>var s;</script><style>.x{}</style><nav>menu</nav><header>top</header><footer>end</footer>"
        "<aside>side</aside><noscript>nojs</noscript>";
    // The fifty-word case ends in the fallback: the article has 50 words and the body without its
    // nav has 50 too, so neither has more than fifty, and the unfiltered text adds the nav's "n".
    const Case cases[] = {
        {"article wins", "<body><p>intro</p><article>" + words("a", 51) + exclusions + "</article></body>", words("a", 51)},
        {"short article falls to body, excluded text left out",
         "<body><article>" + words("a", 30) + "</article>" + exclusions + "<p>" + words("b", 500) + "</p></body>",
         words("a", 30) + " " + words("b", 500)},
        {"main before role=main", "<body><div role='main'>" + words("r", 60) + "</div><main>" + words("m", 60) + "</main></body>",
         words("m", 60)},
        {"role=main before .content",
         "<body><div class='x content y'>" + words("c", 60) + "</div><div role='main'>" + words("r", 60) + "</div></body>",
         words("r", 60)},
        {".content before #content",
         "<body><div id='content'>" + words("i", 60) + "</div><div class='content'>" + words("c", 60) + "</div></body>",
         words("c", 60)},
        {"exactly fifty words is not enough",
         "<body><article>" + words("a", 50) + "</article><nav>n</nav></body>", words("a", 50) + " n"},
        {"nodes are trimmed and joined by one blank",
         "<body><article>  one\n two  <b> three </b>" + words("a", 50) + "</article></body>",
         "one\n two three " + words("a", 50)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_html_text(c.html).text, c.want);
    }
}

TEST(HtmlText, FallsBackToEveryTextNodeUnfiltered) {
    // The only long text lies in a header: all six selectors fail, and the fallback keeps script
    // text and blank nodes.
    std::string html = "<html><head><title>T</title><script>code()</script></head><body><header>" + words("h", 60) +
                       "</header> <p>x</p></body></html>";
    // The three blanks before "x" are the blank node between header and paragraph with a joining
    // blank on each side.
    EXPECT_EQ(extract_html_text(html).text, "T code() " + words("h", 60) + "   x");

    // An article inside a header contributes nothing: the excluded ancestor lies above it.
    std::string nested = "<body><header><article>" + words("a", 60) + "</article></header><script>s()</script></body>";
    EXPECT_EQ(extract_html_text(nested).text, words("a", 60) + " s()");
}

TEST(HtmlText, TitleIsTheFirstTitleTrimmedEmptyOrAbsent) {
    struct Case {
        const char* html;
        // An empty title element gives an empty string, while a page without one gives no value.
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"<title>  Hello &amp; bye \n</title><title>second</title>", "Hello & bye"},
        {"<title></title><p>x</p>", ""},
        {"<p>no title</p>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(extract_html_text(c.html).title, c.want);
    }
}

TEST(HtmlText, PagesNestedFarDeeperThanTheStackReachesAreRead) {
    // A walk that recursed once per level would need 300000 call frames here.
    constexpr int k_levels = 300000;
    std::string opened, closed, worded;
    for (int i = 1; i <= k_levels; ++i) {
        opened += "<span>";
        closed += "</span>";
        worded += "<span>w" + std::to_string(i) + " ";
    }
    struct Case {
        const char* name;
        std::string html;
        std::string want;
    };
    // The last case has 60 words in a paragraph as well, so the expected text proves that the
    // article was found below all the spans.
    const Case cases[] = {
        {"closed spans", "<body>" + opened + words("a", 60) + closed + "</body>", words("a", 60)},
        // Every element is left open, and a header far down leaves its text out.
        {"open elements, a word on each level", "<body>" + worded + "<header>" + words("h", 60), words("w", k_levels)},
        {"an article at the bottom",
         "<body><p>" + words("p", 60) + "</p>" + opened + "<article>" + words("a", 60) + "</article></body>",
         words("a", 60)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_html_text(c.html).text, c.want);
    }
}

}  // namespace
}  // namespace halvo
