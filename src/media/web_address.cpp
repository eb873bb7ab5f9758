/*
 * Takes an absolute URL apart from the outside in and, separately, decodes a query into name and
 * value pairs. parse_web_address trims, reads the scheme, cuts off fragment and query, then finds
 * the authority and splits it into host and port. Later steps work on what earlier cuts left, so
 * their order matters. A failure returns at once, without a partly filled address. The path is not
 * kept, and the query stays encoded until decode_form_pairs is given it.
 */
#include "media/web_address.h"

#include "core/percent_decode.h"

namespace halvo {

namespace {

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<WebAddress> parse_web_address(std::string_view text) {
    // Browsers drop leading and trailing C0 controls and blanks before parsing.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    if (text.empty()) return Error("invalid URL");
    for (char c : text)
        if (c == '\t' || c == '\n' || c == '\r') return Error("invalid URL");

    // In "example.com/a:b" the first colon lies in the path, and the slash before it fails the
    // scheme check, so the text counts as relative. "localhost:8080" passes, with the scheme
    // "localhost" and no host.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return Error("relative URL without a base");
    WebAddress out;
    for (char c : text.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return Error("relative URL without a base");
        out.scheme += lower(c);
    }
    std::string_view rest = text.substr(colon + 1);
    const bool special = is_special(out.scheme);

    // The fragment goes first, because a question mark after "#" belongs to it: "?b#c?d" has the
    // query "b".
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        out.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    // Special schemes accept any run of slashes and backslashes before the authority.
    bool has_authority = false;
    if (special) {
        size_t slashes = 0;
        while (slashes < rest.size() && (rest[slashes] == '/' || rest[slashes] == '\\')) ++slashes;
        has_authority = slashes > 0 || out.scheme != "file";
        rest.remove_prefix(slashes);
    } else if (rest.starts_with("//")) {
        has_authority = true;
        rest.remove_prefix(2);
    }
    if (!has_authority) return out;

    size_t end = rest.find_first_of(special ? "/\\" : "/");
    std::string_view authority = rest.substr(0, end);
    // The last "@" ends the user information, so "user:p@ss@host" leaves "host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // Brackets are tested first, as a colon inside an IPv6 literal would be taken for the port
    // separator.
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return Error("invalid IPv6 address");
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return Error("invalid URL");
            port = after.substr(1);
        }
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (!port.empty()) {
        long value = 0;
        for (char c : port) {
            if (!is_digit(c)) return Error("invalid port number");
            value = value * 10 + (c - '0');
            // Checking after every digit keeps value below 655360, so a long run of digits cannot
            // overflow it.
            if (value > 65535) return Error("invalid port number");
        }
        out.port = value;
    }
    if (host.empty()) {
        if (special && out.scheme != "file") return Error("empty host");
        out.host = std::string();
        return out;
    }
    for (char c : host)
        if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || (c == '%' && special)) return Error("invalid domain character");
    std::string decoded = special ? percent_decode(host, false) : std::string(host);
    if (special)
        for (char& c : decoded) c = lower(c);
    out.host = std::move(decoded);
    return out;
}

std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        size_t amp = query.find('&');
        // Splitting comes before decoding, so an escaped separator stays data: "a=1%262&b" gives
        // "a" with "1&2", and "b" with an empty value.
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        out.emplace_back(percent_decode(name, true), percent_decode(value, true));
    }
    return out;
}

}  // namespace halvo
