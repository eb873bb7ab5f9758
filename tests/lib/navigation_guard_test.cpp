/*
 * Checks how an address a page wants to visit is sorted: loaded in the application, handed to an
 * outside opener, or blocked. split_url takes the scheme and host apart, decide_navigation picks
 * the outcome, and on_navigation acts on it through the effects it is given. An ExternalOpenFilter
 * remembers the last open that went through, so that a quick repeat is not opened twice.
 */
#include "lib/navigation_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvo {
namespace {

using std::chrono::milliseconds;

TEST(NavigationGuard, Decisions) {
    struct Case {
        const char* url;
        NavigationDecision want;
    };
    // The application's own schemes pass only in lower case and with the host localhost or none,
    // so HALVO-APP: and LOCALHOST are blocked. Web schemes are matched without regard to case, so
    // HTTPS: still goes outside.
    const Case cases[] = {
        {"halvo-app://localhost/index.html", NavigationDecision::Allow},
        {"halvo-app://localhost", NavigationDecision::Allow},
        {"halvo-app:index.html", NavigationDecision::Allow},
        {"asset://localhost/assets/a.png", NavigationDecision::Allow},
        {"asset:///assets/a.png", NavigationDecision::Allow},
        {"halvo-app://evil.example/index.html", NavigationDecision::Block},
        {"halvo-app://LOCALHOST/index.html", NavigationDecision::Block},
        {"HALVO-APP://localhost/index.html", NavigationDecision::Block},
        {"asset://example.com/a.png", NavigationDecision::Block},
        {"file:///etc/passwd", NavigationDecision::Block},
        {"FILE:///etc/passwd", NavigationDecision::Block},
        {"about:blank", NavigationDecision::Block},
        {"javascript:alert(1)", NavigationDecision::Block},
        {"data:text/html,hi", NavigationDecision::Block},
        {"blob:halvo-app://localhost/1", NavigationDecision::Block},
        {"view-source:https://example.com", NavigationDecision::Block},
        {"chrome://settings", NavigationDecision::Block},
        {"devtools://x", NavigationDecision::Block},
        {"not a url", NavigationDecision::Block},
        {"http://localhost/index.html", NavigationDecision::External},
        {"https://example.com/page", NavigationDecision::External},
        {"mailto:someone@example.com", NavigationDecision::External},
        {"tel:+4912345", NavigationDecision::External},
        {"HTTPS://example.com/page", NavigationDecision::External},
        // Only what the opener accepts leaves the application: other handlers could mount a share
        // or start a program on a page's say-so.
        {"halvo://capture?mode=note", NavigationDecision::Block},
        {"smb://server/share", NavigationDecision::Block},
        {"sftp://host/file", NavigationDecision::Block},
        {"vscode://file/etc/passwd", NavigationDecision::Block},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(decide_navigation(c.url, "halvo-app"), c.want);
    }
}

// The host keeps its letter case and loses the user and port; an IPv6 host keeps its brackets. An
// address without an authority part has no host, and text without a scheme gives no result at all.
TEST(NavigationGuard, SplitUrl) {
    auto parts = split_url("https://user@Example.com:8443/x?y#z");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "Example.com");
    EXPECT_EQ(split_url("mailto:a@b")->host, std::nullopt);
    EXPECT_EQ(split_url("http://[::1]:80/")->host, "[::1]");
    EXPECT_FALSE(split_url("/relative/path"));
}

TEST(NavigationGuard, RepeatWindowCountsFromTheLastOpenThatWentThrough) {
    using Clock = ExternalOpenFilter::Clock;
    ExternalOpenFilter filter;
    // Times are passed in, so the test needs no waiting and can even turn the clock back.
    Clock::time_point t0{};
    EXPECT_FALSE(filter.is_repeat("A", t0 + milliseconds(1000)));
    EXPECT_TRUE(filter.is_repeat("A", t0 + milliseconds(1500)));   // 500 ms later: dropped
    EXPECT_TRUE(filter.is_repeat("A", t0 + milliseconds(1799)));   // still inside 800 ms of the first
    // The dropped tries did not renew the record: had the one at 1799 counted, this would be only
    // 101 ms later and dropped too.
    EXPECT_FALSE(filter.is_repeat("A", t0 + milliseconds(1900)));  // 900 ms after the first open
    EXPECT_TRUE(filter.is_repeat("A", t0 + milliseconds(1000)));   // clock before the record: repeat
    EXPECT_FALSE(filter.is_repeat("B", t0 + milliseconds(2000)));
    // Only one address is remembered. A last went through at 1900, just 200 ms ago, but B replaced
    // it at 2000, so A passes again.
    EXPECT_FALSE(filter.is_repeat("A", t0 + milliseconds(2100)));  // the record holds B
}

TEST(NavigationGuard, ExternalLinksAreHandedOverOnceAndNeverLoaded) {
    ExternalOpenFilter filter;
    std::vector<std::string> opened;
    // The effects hold a pointer to the filter and a reference to the list, so both must outlive
    // them.
    NavigationEffects effects{[&](const std::string& url) { opened.push_back(url); }, &filter};
    EXPECT_FALSE(on_navigation("https://example.com/", "halvo-app", effects));
    // False means the page must not load the address, whether it was opened outside, dropped as a
    // repeat or blocked; the list below tells these apart.
    EXPECT_FALSE(on_navigation("https://example.com/", "halvo-app", effects));
    EXPECT_FALSE(on_navigation("file:///etc/passwd", "halvo-app", effects));
    EXPECT_TRUE(on_navigation("halvo-app://localhost/settings.html", "halvo-app", effects));
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});
}

}  // namespace
}  // namespace halvo
