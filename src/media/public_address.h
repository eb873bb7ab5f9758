// Which network addresses a fetch started from outside the application may reach: a page that
// can make us fetch must not reach this machine, the local network or cloud metadata services.
//
// Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvo {

// True for an IPv4 or IPv6 address (text form) that is none of: unspecified (0.0.0.0/8, ::),
// loopback (127.0.0.0/8, ::1), private (10/8, 172.16/12, 192.168/16), link-local (169.254/16,
// fe80::/10), shared CGNAT (100.64/10), unique-local (fc00::/7) or site-local (fec0::/10),
// multicast (224/4, ff00::/8), reserved (240/4, broadcast included). An IPv4-mapped IPv6 address
// is judged by its IPv4 address. Text that is no address is not public.
bool is_public_address(std::string_view address);

// What one hop of a fetch may have reached. Both may hold: a name can stand for several addresses.
struct AddressReach {
    bool any_public = false;
    bool any_private = false;  // an address that is_public_address refuses

    // Counts one address (text form, IPv6 with or without brackets).
    void add(std::string_view address);
};

// The addresses `host` (a URL's host, IPv6 in brackets) stands for on this machine, read as a
// connection to it would read it: a literal IPv6 address as written; "localhost" and names under
// ".localhost" as loopback (libcurl never asks the resolver for them); anything else through
// getaddrinfo, which also takes the IPv4 forms "2130706433", "0177.0.0.1" and "127.1" as inet_aton
// does. A name that does not resolve here counts as public: only a proxy can reach it. Used for a
// hop that went through a proxy, whose connected address is the proxy's. Blocks on the name
// look-up, within the system resolver's own time limits.
AddressReach host_reach(std::string_view host);

// The "host:port" entries of HALVO_FETCH_ALLOW_HOSTS (comma or blank separated): test servers on
// this machine that page fetches treat as public addresses; host compared without case, IPv6 in brackets ("[::1]:8080").
std::vector<std::string> fetch_allowed_hosts();

}  // namespace halvo
