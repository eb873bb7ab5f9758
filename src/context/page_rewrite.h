// The build step's treatment of an HTML page: nonce placeholders on the elements that need them,
// and the hashes of the page's inline scripts. Used by the asset generator; plain text in, plain
// text out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvo {

// The texts that serving replaces by a fresh nonce per occurrence.
inline constexpr std::string_view k_script_nonce_placeholder = "__HALVO_SCRIPT_NONCE__";
inline constexpr std::string_view k_style_nonce_placeholder = "__HALVO_STYLE_NONCE__";

struct RewrittenPage {
    std::string html;
    // CSP sources ('sha256-<base64>') of the page's non-empty inline scripts, in page order.
    std::vector<std::string> inline_script_hashes;
};

// Adds nonce="<script placeholder>" to every script element whose src begins "http" and
// nonce="<style placeholder>" to every style element (elements that already carry a nonce keep
// it), and hashes the text of every script element without src whose text is not empty.
// Tag names are matched without regard to case; the rest of the page is kept byte for byte.
RewrittenPage rewrite_page(std::string_view html);

// "'sha256-" + base64 of the SHA-256 digest + "'".
std::string csp_sha256_source(std::string_view bytes);

}  // namespace halvo
