/*
 * Judges a web view's navigation by splitting the URL and comparing its scheme and host with the
 * application's own. on_navigation turns the verdict of decide_navigation into effects: a log
 * entry, or a hand-over that first passes an ExternalOpenFilter. When the effects carry no filter,
 * the one in process_filter is used, the same that is_repeat_external_open consults, so both
 * routes share one record of the last URL.
 */
#include "lib/navigation_guard.h"

#include <array>
#include <cctype>

#include "dev_log/dev_log.h"
#include "platform/opener.h"

namespace halvo {

namespace {

bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

ExternalOpenFilter& process_filter() {
    static ExternalOpenFilter filter;
    return filter;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) return std::nullopt;
    UrlParts parts{std::string(url.substr(0, colon)), std::nullopt};
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return parts;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 address has colons of its own, so it is cut after the ']' instead:
    // "[::1]:80" gives "[::1]", brackets kept.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        authority = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
    } else if (size_t port = authority.rfind(':'); port != std::string_view::npos) {
        authority = authority.substr(0, port);
    }
    if (!authority.empty()) parts.host = std::string(authority);
    return parts;
}

NavigationDecision decide_navigation(std::string_view url, std::string_view page_scheme) {
    auto parts = split_url(url);
    if (!parts) return NavigationDecision::Block;
    if ((parts->scheme == page_scheme || parts->scheme == "asset") && (!parts->host || *parts->host == "localhost")) {
        return NavigationDecision::Allow;
    }
    // Only what the opener would accept is handed over; any other scheme (file, smb, a custom
    // handler, the pages' own with another host) is refused here rather than by the desktop.
    return opener_allows_url(std::string(url)) ? NavigationDecision::External : NavigationDecision::Block;
}

bool ExternalOpenFilter::is_repeat(const std::string& url, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    // The default `now` is read before the lock is taken, so a call that had to wait may carry a
    // time earlier than the record. The window runs from the last accepted open: after one at 0
    // ms, the same URL is dropped at 500 ms and passes at 900 ms.
    if (m_url && *m_url == url && (now < m_opened_at || now - m_opened_at < k_repeat_window)) return true;
    m_url = url;
    m_opened_at = now;
    return false;
}

bool is_repeat_external_open(const std::string& url) { return process_filter().is_repeat(url); }

bool on_navigation(std::string_view url, std::string_view page_scheme, const NavigationEffects& effects) {
    switch (decide_navigation(url, page_scheme)) {
    case NavigationDecision::Allow:
        return true;
    case NavigationDecision::Block:
        dev_log_write(LogLevel::Warn, "external_links", "blocked_navigation", {log_field_str("url", url)});
        return false;
    case NavigationDecision::External: {
        std::string text(url);
        ExternalOpenFilter& filter = effects.filter ? *effects.filter : process_filter();
        // The URL is recorded here, before the open starts, so its outcome has no bearing on the
        // window.
        if (filter.is_repeat(text)) return false;
        if (effects.open_external) effects.open_external(text);
        return false;
    }
    }
    return false;
}

}  // namespace halvo
