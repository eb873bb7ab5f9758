// Serving the pages' own origin from the embedded asset table: the fallbacks for missing keys,
// the content type, and for HTML pages fresh nonces and the security policy header.
// Any thread; no shared state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

struct ServedAsset {
    std::string key;           // the table key that answered ("/index.html")
    std::string content_type;  // "text/html; charset=utf-8", "image/png", ...
    std::string body;
    std::string security_policy;  // set for HTML pages only
};

// Resolves the request path (without query) as the table lookup does: the path itself, then with
// ".html", then with "/index.html", then "index.html". An empty path means "index.html".
// Returns nullopt only when the table holds no "/index.html" either.
std::optional<ServedAsset> serve_embedded_asset(std::string_view path);

// The content type by extension (html, js, mjs, css, svg, json, txt, md) and otherwise by content
// (PNG, JPEG, GIF, WebP, WOFF2, WOFF), falling back to "application/octet-stream".
std::string asset_content_type(std::string_view key, std::string_view bytes);

// Source of nonces: 8 random bytes read as an unsigned 64-bit number, in decimal.
using NonceSource = std::function<std::string()>;
std::string random_nonce();

struct PolicyPage {
    std::string html;    // placeholders replaced
    std::string policy;  // the header value
};

// Replaces every nonce placeholder with its own fresh nonce and extends the base policy: script-src
// and style-src get "'self'" when missing, then a "'nonce-N'" per issued nonce in order, then (for
// script-src) the given script hashes. A directive that the base policy lacks is added.
PolicyPage apply_security_policy(std::string_view html, std::string_view base_policy,
                                 const std::vector<std::string>& script_hashes, const NonceSource& nonce = random_nonce);

}  // namespace halvo
