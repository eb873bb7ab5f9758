/*
 * Decides whether an address or host name is public or belongs to this machine and its local
 * networks. Text is parsed to bytes and then compared with refused ranges, so different spellings
 * of one address get one answer. host_reach turns a host into addresses, by rule or through the
 * system resolver, and gathers the verdicts in an AddressReach, whose flags are set but not
 * cleared, so the order of addresses does not matter. fetch_allowed_hosts stands apart and splits
 * an environment variable.
 */
#include "media/public_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/ascii.h"
#include "core/handles.h"

namespace halvo {

namespace {

bool in_v4(uint32_t address, uint32_t network, int prefix) {
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
    return (address & mask) == (network & mask);
}

uint32_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}

bool is_public_v4(uint32_t a) {
    struct Range { uint32_t network; int prefix; };
    static const Range k_refused[] = {
        {v4(0, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},   {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
        {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12}, {v4(192, 168, 0, 0), 16}, {v4(224, 0, 0, 0), 4},
        {v4(240, 0, 0, 0), 4},
    };
    for (const auto& range : k_refused)
        if (in_v4(a, range.network, range.prefix)) return false;
    return true;
}

bool is_public_v6(const std::array<uint8_t, 16>& a) {
    static const std::array<uint8_t, 16> k_zero{};
    bool first_ten_zero = std::memcmp(a.data(), k_zero.data(), 10) == 0;
    if (first_ten_zero && a[10] == 0xff && a[11] == 0xff) return is_public_v4(v4(a[12], a[13], a[14], a[15]));
    if (std::memcmp(a.data(), k_zero.data(), 15) == 0 && (a[15] == 0 || a[15] == 1)) return false;  // :: and ::1
    if ((a[0] & 0xfe) == 0xfc) return false;                  // unique-local fc00::/7
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return false;  // site-local fec0::/10
    if (a[0] == 0xff) return false;                           // multicast
    return true;
}

}  // namespace

bool is_public_address(std::string_view address) {
    std::string text(address);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    in_addr a4{};
    // inet_pton writes network byte order, while the range table holds host-order numbers, hence
    // ntohl.
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return is_public_v4(ntohl(a4.s_addr));
    std::array<uint8_t, 16> a6{};
    if (inet_pton(AF_INET6, text.c_str(), a6.data()) == 1) return is_public_v6(a6);
    return false;
}

void AddressReach::add(std::string_view address) {
    if (is_public_address(address))
        any_public = true;
    else
        any_private = true;
}

AddressReach host_reach(std::string_view host) {
    AddressReach reach;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        // An IPv6 literal; a zone ("%25eth0") only names the interface.
        std::string_view inside = host.substr(1, host.size() - 2);
        reach.add(inside.substr(0, inside.find('%')));
        return reach;
    }
    // "example.com." and "example.com" are one host; the resolver may read only one of them.
    std::string name = ascii_lower(host);
    // Just one dot goes; a host of "." becomes empty and is dealt with below.
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name == "localhost" || name.ends_with(".localhost")) {
        reach.add("127.0.0.1");
        return reach;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (name.empty()) {
        reach.any_private = true;  // no host names no public server
        return reach;
    }
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
        reach.any_public = true;
        return reach;
    }
    // Takes over the list only after success, so the early return above has nothing to free.
    std::unique_ptr<addrinfo, Freer<freeaddrinfo>> owned(found);
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        const void* bytes = nullptr;
        if (entry->ai_family == AF_INET)
            bytes = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        else if (entry->ai_family == AF_INET6)
            bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        if (!bytes || !inet_ntop(entry->ai_family, bytes, text, sizeof text)) continue;
        reach.add(text);
    }
    if (!reach.any_public && !reach.any_private) reach.any_public = true;  // no address here
    return reach;
}

std::vector<std::string> fetch_allowed_hosts() {
    std::vector<std::string> out;
    const char* raw = std::getenv("HALVO_FETCH_ALLOW_HOSTS");
    if (!raw) return out;
    std::string current;
    for (const char* p = raw;; ++p) {
        // The terminating zero counts as a separator so that the last entry is stored before the
        // loop ends. "A:80, b:81" gives "a:80" and "b:81"; the empty piece between comma and blank
        // is dropped.
        if (*p == 0 || *p == ',' || *p == ' ' || *p == '\t') {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
            if (*p == 0) break;
        } else {
            current += (*p >= 'A' && *p <= 'Z') ? char(*p - 'A' + 'a') : *p;
        }
    }
    return out;
}

}  // namespace halvo
