// Which proxy libcurl takes from the environment for a URL. Our transfers set no proxy of their
// own, so libcurl picks one per connection from the environment, and the address a connection
// reaches is then the proxy's, not the URL host's. libcurl 7.88 (Debian 12) cannot tell which
// proxy a transfer used, so code that judges where a hop really goes decides it here the way
// libcurl does:
//   - the scheme's own variable: "http_proxy" for http (never HTTP_PROXY, which a CGI request
//     could set), "https_proxy" then "HTTPS_PROXY" for https; else "all_proxy", then "ALL_PROXY".
//     The first one set wins; an empty value means no proxy.
//   - "no_proxy", else "NO_PROXY": "*" alone covers every host; otherwise a list split at commas
//     and blanks, where a name entry covers that host and the names under it (a leading and a
//     trailing "." are ignored, case too), and an address entry, with an optional "/bits", covers
//     the addresses in that range.
//
// Plain functions that read the environment; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvo {

struct EnvironmentProxy {
    std::string proxy;  // as the variable holds it
    // no_proxy covers the URL's host: libcurl connects to the host itself.
    bool bypassed = false;
};

// The proxy variable that applies to `url` (an absolute http or https URL), and whether no_proxy
// sends the URL's host around it; nullopt when no proxy applies: no variable set for the scheme,
// an empty value, or a URL that libcurl cannot parse (it would not connect anywhere).
std::optional<EnvironmentProxy> environment_proxy(std::string_view url);

// True when the no_proxy list `no_proxy` covers `host` (as libcurl reads a URL's host: an IPv6
// address without brackets, IPv4 in dotted decimal).
bool no_proxy_covers(std::string_view no_proxy, std::string_view host);

}  // namespace halvo
