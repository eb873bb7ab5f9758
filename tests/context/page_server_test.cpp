/*
 * Follows an HTML page on its way to being served under a Content-Security-Policy, and checks
 * which plugin commands the app context grants to each window. The first two tests run the two
 * page steps alone on literal markup: rewrite_page writes nonce placeholders and collects inline
 * script hashes, and apply_security_policy swaps the placeholders for nonces and adds nonces and
 * hashes to the policy. The next two go through serve_embedded_asset and the asset table. One of
 * them compares the table with the UI build folder, so that folder must still match what was
 * embedded.
 */
#include "context/page_server.h"

#include <gtest/gtest.h>

#include "context/app_context.h"
#include "context/asset_table.h"
#include "context/page_rewrite.h"
#include "support/test_support.h"

namespace halvo {
namespace {

TEST(PageRewrite, NoncePlaceholdersAndInlineScriptHashes) {
    // Each tag is a separate case: an upper-case STYLE is matched and keeps its case, an https
    // script gets a placeholder, a relative script gets none, and a style that already has a nonce
    // keeps it.
    auto page = rewrite_page(
        "<html><head><STYLE>a{}</STYLE><script src=\"https://cdn.example/x.js\"></script>"
        "<script src=\"theme.js\"></script><style nonce=\"kept\">b{}</style></head>"
        "<body><script>run()</script><script></script></body></html>");
    EXPECT_EQ(page.html,
              "<html><head><STYLE nonce=\"__HALVO_STYLE_NONCE__\">a{}</STYLE><script nonce=\"__HALVO_SCRIPT_NONCE__\" "
              "src=\"https://cdn.example/x.js\"></script><script src=\"theme.js\"></script><style nonce=\"kept\">b{}</style>"
              "</head><body><script>run()</script><script></script></body></html>");
    // Two scripts have no src, but the empty one adds no hash, so only "run()" is counted.
    ASSERT_EQ(page.inline_script_hashes.size(), 1u);
    EXPECT_EQ(page.inline_script_hashes[0], csp_sha256_source("run()"));
    // A SHA-256 digest is 32 bytes, which is 44 base64 characters; with the 8 of 'sha256- and the
    // closing quote that makes 53.
    EXPECT_EQ(csp_sha256_source("").size(), 53u);
}

TEST(PageServer, EveryPlaceholderGetsItsOwnNonceListedInThePolicy) {
    int next = 0;
    // A counter in place of random values makes the result predictable: the placeholders become 1
    // and 2 in page order, and a nonce used twice would show.
    NonceSource nonce = [&] { return std::to_string(++next); };
    auto page = apply_security_policy("<style nonce=\"__HALVO_STYLE_NONCE__\"></style><style nonce=\"__HALVO_STYLE_NONCE__\">",
                                      "default-src 'self'; style-src 'unsafe-inline'", {"'sha256-x'"}, nonce);
    EXPECT_EQ(page.html, "<style nonce=\"1\"></style><style nonce=\"2\">");
    // The policy passed in has no script-src, so one is added with 'self' and the hash. The
    // existing style-src keeps 'unsafe-inline' and gains 'self' and both nonces.
    EXPECT_EQ(page.policy, "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-1' 'nonce-2'; script-src 'self' 'sha256-x'");
    EXPECT_NE(random_nonce(), random_nonce());
}

TEST(PageServer, FallbacksServeThePages) {
    struct Case {
        const char* path;
        const char* key;
    };
    // An empty path and "/" mean the index page, a missing leading slash is added, and "settings"
    // finds "/settings.html". The descriptor file name is answered with the index page instead of
    // nothing.
    const Case cases[] = {{"", "/index.html"},          {"/", "/index.html"},
                          {"settings", "/settings.html"}, {"settings.html", "/settings.html"},
                          {"provider-descriptors.json", "/index.html"}, {"halvo-icon.png", "/halvo-icon.png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto served = serve_embedded_asset(c.path);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->key, c.key);
    }
    auto icon = serve_embedded_asset("halvo-icon.png");
    EXPECT_EQ(icon->content_type, "image/png");
    EXPECT_TRUE(icon->security_policy.empty());
}

TEST(PageServer, TableHoldsTheBuiltUiAndPagesCarryTheirHashes) {
    // The folder the UI build wrote, which the asset generator embedded.
    std::filesystem::path ui = HALVO_UI_BUILD_DIR;
    // Counted so that the table size can be compared afterwards: the loop alone would not notice a
    // key in the table that has no file in the folder.
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // generic_string writes forward slashes on every platform, which is the form the table's
        // keys have.
        std::string key = "/" + std::filesystem::relative(entry.path(), ui).generic_string();
        auto stored = get_asset(key);
        ASSERT_TRUE(stored) << key;
        // HTML files only have to be present; all others must be stored byte for byte.
        if (entry.path().extension() != ".html") {
            EXPECT_EQ(*stored, testing::read_file(entry.path())) << key;
        }
    }
    EXPECT_EQ(list_asset_keys().size(), files);
    // Named one by one because the loop and the count accept whatever the folder holds: a build
    // that dropped one of these would pass both.
    for (const char* key : {"/npm/marked/marked.min.js", "/npm/dompurify/dist/purify.min.js", "/mermaid-modules/load.js",
                            "/mermaid-modules/index.js", "/module-chunks.js",
                            "/highlight.bundle.js", "/thinking-messages.js", "/vendor/phosphor-icons/phosphor-icons.svg",
                            "/fonts/geist/geist-sans/Geist-Variable.woff2", "/fonts/geist/OFL.txt"}) {
        EXPECT_TRUE(get_asset(key)) << key;
    }

    auto page = serve_embedded_asset("index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
    std::string built = testing::read_file(ui / "index.html");
    // The built page is rewritten here again to get the hashes that the served policy must list.
    auto rewritten = rewrite_page(built);
    // The head's scripts travel in the page, each its own element, then the page script.
    std::string head = built.substr(0, built.find("</head>"));
    EXPECT_EQ(head.find("<script src="), std::string::npos) << "a head script is still fetched";
    EXPECT_NE(head.find("//# sourceURL=theme.js"), std::string::npos);
    EXPECT_LT(head.find("//# sourceURL=theme.js"), head.find("//# sourceURL=npm/marked/marked.min.js"));
    // Keeps the loop below from passing on an empty list.
    ASSERT_GT(rewritten.inline_script_hashes.size(), 1u);
    for (const auto& hash : rewritten.inline_script_hashes) {
        EXPECT_NE(page->security_policy.find(hash), std::string::npos) << hash;
    }
    EXPECT_NE(page->security_policy.find(csp_sha256_source(*get_asset("/external-links.js"))), std::string::npos);
    // No outside script and no style element: no nonce at all, so 'unsafe-inline' still holds for
    // the styles that the diagram and terminal libraries set on their elements.
    EXPECT_EQ(page->security_policy.find("'nonce-"), std::string::npos) << page->security_policy;
    // Cuts out the script-src directive alone. If it is the last one, find returns npos and substr
    // keeps the rest of the policy.
    std::string script_src = page->security_policy.substr(page->security_policy.find("script-src"));
    script_src = script_src.substr(0, script_src.find(';'));
    EXPECT_EQ(script_src.find("http"), std::string::npos) << "no outside script origin: " << script_src;
    for (const char* key : {"/index.html", "/setup.html"}) {
        std::string html = *get_asset(key);
        EXPECT_EQ(html.find("<style"), std::string::npos) << key;
        EXPECT_EQ(html.find(" style="), std::string::npos) << key;
    }
}

TEST(AppContext, CapabilityGrantsTheSameToTheThreeWindows) {
    auto context = build_app_context();
    EXPECT_EQ(context.identifier, "app.halvo.desktop");
    for (const char* window : {"main", "settings", "terminal-auth"}) {
        EXPECT_TRUE(capability_allows(context.capability, window, "dialog", "open"));
        EXPECT_TRUE(capability_allows(context.capability, window, "opener", "open_url"));
        EXPECT_FALSE(capability_allows(context.capability, window, "window", "close"));
        EXPECT_FALSE(capability_allows(context.capability, window, "fs", "read_file"));
    }
    // A window that the capability does not name gets nothing, not even a command granted to the
    // others.
    EXPECT_FALSE(capability_allows(context.capability, "other", "dialog", "open"));
}

}  // namespace
}  // namespace halvo
