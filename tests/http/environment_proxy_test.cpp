/*
 * Checks which proxy environment_proxy picks for a URL, and whether no_proxy exempts that URL,
 * from one table of environments. For each row the loop clears the proxy variables, sets the row's
 * own and compares the answer. A bypassed URL still reports the proxy it would have used, so the
 * proxy and the bypass are compared separately.
 */
#include "http/environment_proxy.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace halvo {
namespace {

// A name used in a row has to be listed here, because only these are unset first. A proxy
// configured on the machine running the tests would otherwise show up in the rows that expect
// none.
constexpr const char* k_proxy_variables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy",   "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The proxy a URL goes through, as libcurl picks it from these variables (the rest unset).
TEST(EnvironmentProxy, PicksTheVariableLibcurlReads) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> variables;
        const char* url;
        std::optional<std::string> proxy;
        // Compared only when a proxy is picked; beside std::nullopt its value is never read.
        bool bypassed;
    };
    const Case cases[] = {
        {{}, "http://example.com/", std::nullopt, false},
        {{{"http_proxy", "http://p:1"}}, "http://example.com/", "http://p:1", false},
        {{{"http_proxy", "http://p:1"}}, "https://example.com/", std::nullopt, false},
        // HTTP_PROXY can come from a request's "Proxy:" header in CGI: libcurl ignores it.
        {{{"HTTP_PROXY", "http://p:1"}}, "http://example.com/", std::nullopt, false},
        {{{"HTTPS_PROXY", "http://p:2"}}, "https://example.com/", "http://p:2", false},
        {{{"https_proxy", "http://p:3"}, {"HTTPS_PROXY", "http://p:2"}}, "https://example.com/", "http://p:3", false},
        {{{"ALL_PROXY", "socks5h://p:4"}}, "http://example.com/", "socks5h://p:4", false},
        {{{"all_proxy", "http://p:5"}, {"ALL_PROXY", "http://p:4"}}, "https://example.com/", "http://p:5", false},
        // An empty scheme variable means no proxy, all_proxy or not.
        {{{"http_proxy", ""}, {"all_proxy", "http://p:5"}}, "http://example.com/", std::nullopt, false},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, "http://example.com/", "http://p:1", true},
        {{{"http_proxy", "http://p:1"}, {"NO_PROXY", "other.org, .Example.com."}}, "http://www.EXAMPLE.com./",
         "http://p:1", true},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, "http://notexample.com/", "http://p:1", false},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://10.1.2.3:8/", "http://p:1", true},
        // libcurl reads "127.1" as 127.0.0.1 before it looks at no_proxy.
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "127.0.0.1"}}, "http://127.1/", "http://p:1", true},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "127.0.0.2"}}, "http://127.0.0.1/", "http://p:1", false},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "localhost ::1"}}, "http://[::1]:80/", "http://p:1", true},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "fe80::/10"}}, "http://[fe80::1]/", "http://p:1", true},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, "not a url", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        testing::ScopedEnv env;
        // Unsetting comes before setting, or it would wipe the row's own variables.
        for (const char* name : k_proxy_variables) env.unset(name);
        for (const auto& [name, value] : c.variables) env.set(name, value);
        auto picked = environment_proxy(c.url);
        // ASSERT rather than EXPECT, since the lines below dereference both optionals. A mismatch
        // ends the whole test, so later rows do not run.
        ASSERT_EQ(picked.has_value(), c.proxy.has_value());
        if (!picked) continue;
        EXPECT_EQ(picked->proxy, *c.proxy);
        EXPECT_EQ(picked->bypassed, c.bypassed);
    }
}

}  // namespace
}  // namespace halvo
