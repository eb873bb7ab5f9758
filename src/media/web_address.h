// The parts of an absolute URL that fetching and capturing look at, read as browsers read them
// (the WHATWG URL standard) for the cases that matter here: the scheme is lower-cased, the host of
// a special scheme (http, https, ws, wss, ftp, file) is lower-cased, any other host keeps its case.
//
// Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace halvo {

struct WebAddress {
    std::string scheme;               // lower case, without ":"
    std::optional<std::string> host;  // present when the URL has an authority ("//..."); IPv6 in brackets
    std::optional<long> port;         // written in the URL
    std::optional<std::string> query;  // after "?", before "#", still encoded
};

// Errors: "relative URL without a base" (no scheme), "invalid port number", "empty host" (a
// special scheme with "//" but no host), "invalid URL" (blank, or characters a URL cannot hold).
Result<WebAddress> parse_web_address(std::string_view text);

// The application/x-www-form-urlencoded pairs of a query: split at "&", name and value at the
// first "=", "+" a blank, percent escapes decoded, invalid UTF-8 replaced. Empty pieces skipped.
std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view query);

}  // namespace halvo
