/*
 * Tables of literal addresses, host names and web addresses are run through the classifiers and
 * parsers, and each row states the full result expected. Addresses are first judged alone as
 * public or not, then as hosts whose reach is reported by two separate flags. The allow list is
 * read from an environment variable that its test sets and clears again. The last two tests cover
 * splitting a web address into its parts and decoding form pairs from a query.
 */
#include "media/public_address.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "media/web_address.h"

namespace halvo {
namespace {

TEST(PublicAddress, ClassifiesAddressesWithoutSendingAnything) {
    struct Case {
        const char* address;
        bool is_public;
    };
    const Case cases[] = {
        {"93.184.216.34", true},     {"8.8.8.8", true},         {"2606:4700::1111", true}, {"[2606:4700::1111]", true},
        {"127.0.0.1", false},        {"127.0.0.2", false},      {"::1", false},            {"[::1]", false},
        {"10.0.0.1", false},         {"172.16.0.1", false},     {"172.31.255.255", false}, {"172.32.0.1", true},
        {"192.168.1.1", false},      {"169.254.169.254", false}, {"100.64.0.1", false},    {"100.127.255.255", false},
        {"100.128.0.1", true},       {"fc00::1", false},        {"fd12:3456::1", false},   {"fe80::1", false},
        {"fec0::1", false},          {"ff02::1", false},        {"224.0.0.1", false},      {"239.255.255.250", false},
        {"0.0.0.0", false},          {"::", false},             {"255.255.255.255", false}, {"240.0.0.1", false},
        {"::ffff:127.0.0.1", false}, {"::ffff:10.1.2.3", false}, {"::ffff:8.8.8.8", true}, {"localhost", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_public_address(c.address), c.is_public);
    }
}

// A hop behind a proxy counts by its host's addresses here; each form that a connection would
// read as this machine or a private network must count so too. No case asks a name server.
TEST(PublicAddress, HostsCountByTheAddressesTheyStandForHere) {
    struct Case {
        const char* host;
        bool any_public;
        bool any_private;
    };
    const Case cases[] = {
        {"93.184.216.34", true, false}, {"[2606:4700::1111]", true, false}, {"127.0.0.1", false, true},
        {"2130706433", false, true},    {"0177.0.0.1", false, true},        {"127.1", false, true},
        {"0x7f.1", false, true},        {"127.0.0.1.", false, true},        {"0.0.0.0", false, true},
        {"[::1]", false, true},         {"[::]", false, true},              {"[::ffff:127.0.0.1]", false, true},
        {"[fe80::1%25eth0]", false, true}, {"169.254.169.254", false, true}, {"10.1.2.3", false, true},
        {"localhost", false, true},     {"LocalHost.", false, true},        {"a.localhost", false, true},
        {"", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        AddressReach reach = host_reach(c.host);
        EXPECT_EQ(reach.any_public, c.any_public);
        EXPECT_EQ(reach.any_private, c.any_private);
    }
}

TEST(PublicAddress, AllowListIsLowerCasedHostPortEntries) {
    ::setenv("HALVO_FETCH_ALLOW_HOSTS", "127.0.0.1:8080, LocalHost:9,[::1]:7", 1);
    // The space after the first comma is dropped and the name is lower-cased, while the brackets
    // of the IPv6 entry stay.
    EXPECT_EQ(fetch_allowed_hosts(), (std::vector<std::string>{"127.0.0.1:8080", "localhost:9", "[::1]:7"}));
    ::unsetenv("HALVO_FETCH_ALLOW_HOSTS");
    EXPECT_TRUE(fetch_allowed_hosts().empty());
}

TEST(WebAddress, ReadsSchemeHostPortAndQuery) {
    struct Case {
        const char* text;
        const char* scheme;
        std::optional<std::string> host;
        std::optional<long> port;
        std::optional<std::string> query;
    };
    // An https host is lower-cased, but the host of the app's own scheme keeps its case. A port is
    // reported only if written, a user and password are left out of the host, and an address
    // without an authority has no host at all.
    const Case cases[] = {
        {"HTTPS://Example.COM:8443/a?b=1#f", "https", "example.com", 8443, "b=1"},
        {"halvo://Capture?mode=url", "halvo", "Capture", std::nullopt, "mode=url"},
        {"halvo://capture", "halvo", "capture", std::nullopt, std::nullopt},
        {"http://[::1]:99/x", "http", "[::1]", 99, std::nullopt},
        {"http://user:pw@host/", "http", "host", std::nullopt, std::nullopt},
        {"mailto:a@b", "mailto", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_web_address(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        EXPECT_EQ(parsed->scheme, c.scheme);
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->query, c.query);
    }
    // The refused texts include an address without a scheme, a port above 65535 and a scheme that
    // starts with a digit.
    for (const char* bad : {"example.com/page", "", "   ", "http://", "http://host:99999/", "1http://x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_web_address(bad).ok());
    }
}

TEST(WebAddress, DecodesFormPairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // A plus and %20 both become a space, the empty pair between two ampersands is dropped, and a
    // name without an equals sign gets an empty value. %ZZ is no valid escape and stays as text,
    // while %FF decodes to a byte that is not UTF-8 and becomes U+FFFD.
    EXPECT_EQ(decode_form_pairs("mode=url&url=a+b%20c&&flag&x=%ZZ&u=%C3%A9&bad=%FF"),
              (Pairs{{"mode", "url"}, {"url", "a b c"}, {"flag", ""}, {"x", "%ZZ"}, {"u", "\xC3\xA9"}, {"bad", "\xEF\xBF\xBD"}}));
    EXPECT_EQ(decode_form_pairs("url="), (Pairs{{"url", ""}}));
}

}  // namespace
}  // namespace halvo
