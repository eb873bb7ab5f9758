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

// The "host:port" entries of HALVO_FETCH_ALLOW_HOSTS (comma or blank separated): test servers on
// this machine that page fetches treat as public addresses; host compared without case, IPv6 in brackets ("[::1]:8080").
std::vector<std::string> fetch_allowed_hosts();

}  // namespace halvo
