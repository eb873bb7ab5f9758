#include "media/public_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return is_public_v4(ntohl(a4.s_addr));
    std::array<uint8_t, 16> a6{};
    if (inet_pton(AF_INET6, text.c_str(), a6.data()) == 1) return is_public_v6(a6);
    return false;
}

std::vector<std::string> fetch_allowed_hosts() {
    std::vector<std::string> out;
    const char* raw = std::getenv("HALVO_FETCH_ALLOW_HOSTS");
    if (!raw) return out;
    std::string current;
    for (const char* p = raw;; ++p) {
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
