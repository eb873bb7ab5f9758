/*
 * Prepares an HTML page for a content security policy: it puts nonce placeholders into style tags
 * and into scripts whose source starts with "http", and collects SHA-256 sources for inline
 * scripts. rewrite_page walks the text once with a small tag scanner, not a full HTML parser, and
 * copies the stretches between insertions unchanged.
 */
#include "context/page_rewrite.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace halvo {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// `prefix` must be lower case, since only the text is folded. `at` must not exceed the text's
// size, or the unsigned subtraction wraps.
bool starts_with_nocase(std::string_view text, size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[at + i]) != prefix[i]) return false;
    }
    return true;
}

size_t find_nocase(std::string_view text, std::string_view needle, size_t from) {
    for (size_t i = from; i + needle.size() <= text.size(); ++i) {
        if (starts_with_nocase(text, i, needle)) return i;
    }
    return std::string_view::npos;
}

// The end of a start tag: the ">" that is not inside a quoted attribute value.
size_t tag_end(std::string_view html, size_t from) {
    char quote = 0;
    for (size_t i = from; i < html.size(); ++i) {
        char c = html[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

// The value of an attribute in a start tag's text, or nullopt when absent.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
    size_t i = 0;
    while ((i = find_nocase(tag, name, i)) != std::string_view::npos) {
        bool word_start = i > 0 && std::isspace(static_cast<unsigned char>(tag[i - 1]));
        size_t j = i + name.size();
        // A hit counts only as a whole name: for `src`, both `data-src` (no space before it) and
        // `srcset` (a letter after it) are passed over.
        if (!word_start || (j < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[j])) || tag[j] == '-'))) {
            i = j;
            continue;
        }
        while (j < tag.size() && std::isspace(static_cast<unsigned char>(tag[j]))) ++j;
        // A name without a value gives an empty text, not nullopt, so callers can tell it from an
        // absent attribute.
        if (j >= tag.size() || tag[j] != '=') return std::string();
        ++j;
        while (j < tag.size() && std::isspace(static_cast<unsigned char>(tag[j]))) ++j;
        if (j < tag.size() && (tag[j] == '"' || tag[j] == '\'')) {
            size_t close = tag.find(tag[j], j + 1);
            return std::string(tag.substr(j + 1, close == std::string_view::npos ? std::string_view::npos : close - j - 1));
        }
        size_t end = j;
        while (end < tag.size() && !std::isspace(static_cast<unsigned char>(tag[end])) && tag[end] != '>') ++end;
        return std::string(tag.substr(j, end - j));
    }
    return std::nullopt;
}

bool is_element_start(std::string_view html, size_t at, std::string_view name) {
    if (!starts_with_nocase(html, at, name)) return false;
    size_t after = at + name.size();
    return after < html.size() && (std::isspace(static_cast<unsigned char>(html[after])) || html[after] == '>' || html[after] == '/');
}

std::string base64(const unsigned char* data, size_t size) {
    // Four characters for every started group of three bytes: a 32-byte digest needs 4 * 11 = 44.
    // The terminating zero that EVP_EncodeBlock adds lands on the string's own terminator.
    std::string out(4 * ((size + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(written));
    return out;
}

}  // namespace

std::string csp_sha256_source(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return "'sha256-" + base64(digest, sizeof digest) + "'";
}

RewrittenPage rewrite_page(std::string_view html) {
    RewrittenPage page;
    // Input before this position is already in page.html; the rest waits for the next insertion or
    // the end.
    size_t copied = 0;
    size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        bool script = is_element_start(html, i, "<script");
        bool style = !script && is_element_start(html, i, "<style");
        if (!script && !style) {
            ++i;
            continue;
        }
        size_t end = tag_end(html, i);
        if (end == std::string_view::npos) break;
        std::string_view tag = html.substr(i, end - i);
        auto src = attribute(tag, "src");
        bool has_nonce = attribute(tag, "nonce").has_value();
        std::string_view placeholder;
        if (style) placeholder = k_style_nonce_placeholder;
        if (script && src && src->rfind("http", 0) == 0) placeholder = k_script_nonce_placeholder;
        if (!placeholder.empty() && !has_nonce) {
            // The nonce goes right after the element name, so a `<style` found at 10 puts it at
            // 16.
            size_t name_end = i + (script ? 7 : 6);
            page.html.append(html.substr(copied, name_end - copied));
            page.html += " nonce=\"";
            page.html += placeholder;
            page.html += '"';
            copied = name_end;
        }
        // Jumping from the start tag to its closing tag keeps the content from being scanned, so a
        // `<style` inside a script's string gets no nonce.
        size_t close = find_nocase(html, script ? "</script" : "</style", end + 1);
        if (close == std::string_view::npos) break;
        if (script && !src) {
            // The hash covers the exact bytes between the tags, whitespace included, because a
            // browser hashes the same text.
            std::string_view text = html.substr(end + 1, close - end - 1);
            if (!text.empty()) page.inline_script_hashes.push_back(csp_sha256_source(text));
        }
        i = close + 1;
    }
    // Also serves the early exits: an unclosed tag or element ends the scan, and the remaining
    // text goes out as it came.
    page.html.append(html.substr(copied));
    return page;
}

}  // namespace halvo
