#include "http/environment_proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include "core/ascii.h"
#include "core/handles.h"

namespace halvo {

namespace {

using CurlUrl = std::unique_ptr<CURLU, Freer<curl_url_cleanup>>;

const char* first_set(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (const char* value = std::getenv(name)) return value;
    return nullptr;
}

// A URL part as libcurl reads it (the host normalised: "127.1" is "127.0.0.1").
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// The leading decimal digits of `text` as a number, 0 when there are none (libcurl reads the
// "/bits" of an entry with atoi).
unsigned leading_number(std::string_view text) {
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > 1000) break;
        value = value * 10 + unsigned(c - '0');
    }
    return value;
}

// True when the first `bits` bits of the two addresses agree; 0 bits compares them whole.
template <size_t N>
bool same_prefix(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& b, unsigned bits) {
    if (bits == 0) bits = N * 8;
    if (bits > N * 8) return false;
    size_t whole = bits / 8;
    if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
    if (bits % 8 == 0) return true;
    uint8_t mask = uint8_t(0xff << (8 - bits % 8));
    return (a[whole] & mask) == (b[whole] & mask);
}

template <size_t N>
bool range_covers(int family, std::string_view entry, const std::array<uint8_t, N>& host) {
    size_t slash = entry.find('/');
    std::string network(entry.substr(0, slash));
    unsigned bits = slash == std::string_view::npos ? 0 : leading_number(entry.substr(slash + 1));
    std::array<uint8_t, N> address{};
    if (inet_pton(family, network.c_str(), address.data()) != 1) return false;
    return same_prefix(host, address, bits);
}

// A name entry covers the host itself and every name under it: "example.com" covers
// "www.example.com" but not "notexample.com".
bool name_covers(std::string_view entry, std::string_view host) {
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty() || entry.size() > host.size()) return false;
    std::string_view tail = host.substr(host.size() - entry.size());
    if (ascii_lower(tail) != ascii_lower(entry)) return false;
    return entry.size() == host.size() || host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

bool no_proxy_covers(std::string_view no_proxy, std::string_view host) {
    if (no_proxy == "*") return true;
    if (host.empty()) return false;
    std::string host_text(host);
    std::array<uint8_t, 4> v4{};
    std::array<uint8_t, 16> v6{};
    const bool is_v4 = inet_pton(AF_INET, host_text.c_str(), v4.data()) == 1;
    const bool is_v6 = !is_v4 && inet_pton(AF_INET6, host_text.c_str(), v6.data()) == 1;
    if (!is_v4 && host.back() == '.') host.remove_suffix(1);

    size_t at = 0;
    while (at < no_proxy.size()) {
        size_t end = no_proxy.find_first_of(", \t", at);
        if (end == std::string_view::npos) end = no_proxy.size();
        std::string_view entry = no_proxy.substr(at, end - at);
        at = end + 1;
        if (entry.empty()) continue;
        // An address is also compared as text: libcurl has read IPv6 hosts either way, and
        // claiming a host is reached directly only makes its callers look at it more closely.
        if (is_v4 && range_covers(AF_INET, entry, v4)) return true;
        if (is_v6 && range_covers(AF_INET6, entry, v6)) return true;
        if (!is_v4 && name_covers(entry, host)) return true;
    }
    return false;
}

std::optional<EnvironmentProxy> environment_proxy(std::string_view url) {
    CurlUrl parsed(curl_url());
    if (!parsed) return std::nullopt;
    if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    auto host = url_part(parsed.get(), CURLUPART_HOST);
    if (!scheme || !host) return std::nullopt;

    const char* proxy = nullptr;
    if (ascii_lower(*scheme) == "http")
        proxy = first_set({"http_proxy", "all_proxy", "ALL_PROXY"});
    else if (ascii_lower(*scheme) == "https")
        proxy = first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    if (!proxy || !*proxy) return std::nullopt;

    std::string_view name = *host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    const char* no_proxy = first_set({"no_proxy", "NO_PROXY"});
    return EnvironmentProxy{proxy, no_proxy && no_proxy_covers(no_proxy, name)};
}

}  // namespace halvo
