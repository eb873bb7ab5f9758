/*
 * Answers a request path from the embedded asset table. serve_embedded_asset turns the path into
 * candidate keys and serves the first one found, with a content type worked out from the key and
 * the bytes. HTML pages also pass through apply_security_policy, which puts the nonces into the
 * text and collects them, then writes those same nonces into the policy, so body and header must
 * travel together. The policy is handled as text: split into directives, extended, joined again.
 * Nothing is kept between calls.
 */
#include "context/page_server.h"

#include <sys/random.h>

#include <cstring>
#include <optional>

#include "context/app_context.h"
#include "context/asset_table.h"
#include "context/page_rewrite.h"

namespace halvo {

namespace {

std::string lower_extension(std::string_view key) {
    size_t slash = key.rfind('/');
    size_t dot = key.rfind('.');
    // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension, while
    // "/v1.2/readme.MD" gives "md".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
    std::string ext(key.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// One policy entry: "img-src 'self' data:" has the name img-src and two sources, kept in their
// written order.
struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> directives;
    size_t start = 0;
    // The bound is inclusive so that a policy ending in ';' yields one last empty part. Parts
    // without a name are dropped below, so doubled or trailing semicolons leave no empty
    // directive.
    while (start <= policy.size()) {
        size_t end = policy.find(';', start);
        std::string_view part = policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        Directive d;
        size_t i = 0;
        while (i < part.size()) {
            while (i < part.size() && part[i] == ' ') ++i;
            size_t j = part.find(' ', i);
            std::string_view token = part.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
            if (!token.empty()) {
                // The first token of a part is the directive's name and the later ones its
                // sources.
                if (d.name.empty()) d.name = token;
                else d.sources.emplace_back(token);
            }
            if (j == std::string_view::npos) break;
            // Leaves i on the blank itself; the next round skips it together with any blanks that
            // follow, so runs of blanks make no empty sources.
            i = j;
        }
        if (!d.name.empty()) directives.push_back(std::move(d));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return directives;
}

std::string join_policy(const std::vector<Directive>& directives) {
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
    }
    return out;
}

// Does nothing when there is neither a nonce nor a hash, so a page without such elements keeps the
// base directive as it was, and a missing directive stays missing.
void extend_directive(std::vector<Directive>& directives, std::string_view name, const std::vector<std::string>& nonces,
                      const std::vector<std::string>& hashes) {
    if (nonces.empty() && hashes.empty()) return;
    Directive* d = nullptr;
    for (auto& each : directives) {
        if (each.name == name) d = &each;
    }
    if (!d) {
        directives.push_back({std::string(name), {}});
        // The pointer is taken after push_back, which may move the vector's elements.
        d = &directives.back();
    }
    bool has_self = false;
    for (const auto& s : d->sources) has_self = has_self || s == "'self'";
    // Goes in front of the existing sources; the nonces and hashes are appended behind them.
    if (!has_self) d->sources.insert(d->sources.begin(), "'self'");
    for (const auto& n : nonces) d->sources.push_back("'nonce-" + n + "'");
    for (const auto& h : hashes) d->sources.push_back(h);
}

// Replaces each occurrence of the placeholder with a fresh nonce, recording it.
std::string fill_nonces(std::string text, std::string_view placeholder, const NonceSource& nonce,
                        std::vector<std::string>& issued) {
    size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
        std::string value = nonce();
        text.replace(at, placeholder.size(), value);
        // Continues behind the inserted nonce, so its text is never searched for the placeholder.
        // The value may be moved into the list only after its size has been used here.
        at += value.size();
        issued.push_back(std::move(value));
    }
    return text;
}

}  // namespace

std::string random_nonce() {
    uint64_t value = 0;
    unsigned char bytes[8];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, or fail when a signal interrupts it. Only
    // a positive count moves the fill point, so the number is built once all eight bytes have been
    // filled.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    std::memcpy(&value, bytes, sizeof value);
    // Decimal digits, 1 to 20 of them, need no escaping in an HTML attribute or in the policy
    // header.
    return std::to_string(value);
}

// The extension decides before the content does, since the text formats have no signature to look
// for. A known image or font signature counts only when the extension is not one of those listed
// first.
std::string asset_content_type(std::string_view key, std::string_view bytes) {
    std::string ext = lower_extension(key);
    if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "json") return "application/json";
    if (ext == "txt" || ext == "md" || ext == "ts") return "text/plain; charset=utf-8";
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (bytes.starts_with("GIF8")) return "image/gif";
    // RIFF is a container for several formats: bytes 0 to 3 name it, 4 to 7 hold a size and 8 to
    // 11 the format, hence the minimum of 12 bytes.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    if (bytes.starts_with("wOF2")) return "font/woff2";
    if (bytes.starts_with("wOFF")) return "font/woff";
    return "application/octet-stream";
}

PolicyPage apply_security_policy(std::string_view html, std::string_view base_policy,
                                 const std::vector<std::string>& script_hashes, const NonceSource& nonce) {
    std::vector<std::string> script_nonces;
    std::vector<std::string> style_nonces;
    // Scripts and styles are filled in separate passes with separate lists, so a nonce issued for
    // a style element is never accepted for a script.
    std::string text = fill_nonces(std::string(html), k_script_nonce_placeholder, nonce, script_nonces);
    text = fill_nonces(std::move(text), k_style_nonce_placeholder, nonce, style_nonces);
    auto directives = parse_policy(base_policy);
    extend_directive(directives, "script-src", script_nonces, script_hashes);
    extend_directive(directives, "style-src", style_nonces, {});
    return {std::move(text), join_policy(directives)};
}

std::optional<ServedAsset> serve_embedded_asset(std::string_view path) {
    std::string key(path.empty() ? "index.html" : path);
    // For "/docs" these are "/docs", "/docs.html", "/docs/index.html" and "index.html". The order
    // matters: an exact match must win, and the start page comes last.
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "index.html"};
    for (const auto& candidate : candidates) {
        auto bytes = get_asset(candidate);
        if (!bytes) continue;
        ServedAsset served;
        served.key = candidate.front() == '/' ? candidate : "/" + candidate;
        // The type follows the key that answered, not the requested path: a missing "/logo.png"
        // that falls back to the start page is sent as HTML.
        served.content_type = asset_content_type(served.key, *bytes);
        if (served.key.ends_with(".html")) {
            auto page = apply_security_policy(*bytes, k_security_policy, script_hashes_for_page(served.key));
            served.body = std::move(page.html);
            served.security_policy = std::move(page.policy);
        } else {
            served.body = std::move(*bytes);
        }
        return served;
    }
    return std::nullopt;
}

}  // namespace halvo
