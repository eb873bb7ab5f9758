// A small blocking HTTP client over libcurl, shared by every part that talks to an outside
// service (model information, embeddings, providers, downloads).
//
// Only http and https are spoken, redirects included; redirects are followed up to a cap; every
// request has a total time limit. Bodies are kept in memory, up to a cap.
//
// Thread safety: an HttpClient holds only its options; any thread may send through it, and
// several requests may run at once.
#pragma once

#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace halvo {

struct HttpClientOptions {
    std::string user_agent = "Halvo Desktop";  // empty: no User-Agent header
    std::chrono::milliseconds timeout{30000};          // whole request, connection included
    std::chrono::milliseconds connect_timeout{10000};
    long max_redirects = 5;
    size_t max_body_bytes = size_t(64) << 20;          // larger answers fail
    // Every hop, redirects included, must be https (http is refused) when set.
    bool https_only = false;
    // A CA bundle trusted in place of the system's; empty: the system's. Tests point it at a
    // certificate they made. Certificates are always checked.
    std::string ca_file;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;  // sent when not empty or when the method is not GET
    std::string bearer_token;  // sent as "Authorization: Bearer ..." when not empty
    // Replaces the client's total time limit for this request when set.
    std::optional<std::chrono::milliseconds> timeout;
    // When set and true, send() gives up (checked at least about once a second): the error
    // "request cancelled". May be set from any thread.
    const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    HttpHeaders headers;  // of the last response (after redirects), names lower-cased
    std::string effective_url;

    bool success() const { return status >= 200 && status <= 299; }
    // The first header with this lower-case name, or empty.
    std::string_view header(std::string_view name) const;
};

// Receives the body of a successful (2xx) streamed response piece by piece, in order, on the
// thread that called stream(). Answers false to stop the transfer.
using HttpChunkHandler = std::function<bool(std::string_view chunk)>;

struct HttpStreamOptions {
    // The transfer fails when no byte (header or body) arrives for this long. Streams have no
    // total time limit unless `total_timeout` sets one: a long answer that keeps coming is fine.
    std::chrono::milliseconds stall_timeout{120000};
    // When not 0, the transfer fails once it has taken this long in all, however steadily bytes
    // come (checked at least about once a second).
    std::chrono::milliseconds total_timeout{0};
    // When set and true, the transfer stops (checked at least about once a second, and at each
    // piece of the body). May be set from any thread.
    const std::atomic<bool>* cancel = nullptr;
    // Called once with the final response's status, its announced body length (-1 when the
    // response does not say) and its headers, before its first body piece. Not called for an
    // empty body.
    std::function<void(long status, int64_t content_length, const HttpHeaders& headers)> on_head;
    // When true, the body of every status goes to the chunk handler, not only a 2xx body.
    bool any_status = false;
    // Asked before each request of the chain (redirects included) is sent, once its connection
    // stands: the URL of that hop and the address and port connected to (a proxy's, when the
    // environment sends the hop through one: see environment_proxy.h). An error text refuses
    // the hop, and the transfer fails with that text. Runs on the calling thread.
    std::function<std::optional<std::string>(std::string_view url, std::string_view address, long port)> check_hop;
};

struct HttpStreamResult {
    long status = 0;
    HttpHeaders headers;  // names lower-cased
    // The body of a response that is not 2xx (up to the client's body cap), for its error text.
    // A 2xx body goes to the chunk handler only.
    std::string error_body;
    bool cancelled = false;  // the handler answered false or `cancel` was set
    std::chrono::milliseconds header_time{0};  // from the start until the headers were complete
    std::chrono::milliseconds total_time{0};

    bool success() const { return status >= 200 && status <= 299; }
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});

    // Sends the request and answers the response whatever its status. Errors (transport only):
    // the URL is not http(s) or malformed, the host cannot be reached, the time limit passed,
    // too many redirects, the body is larger than the cap: libcurl's own description, for
    // example "Couldn't connect to server" or "Timeout was reached", followed by its detail
    // when it gives one ("Couldn't connect to server: Failed to connect to ..."); "request
    // cancelled" once the request's `cancel` flag is set.
    Result<HttpResponse> send(const HttpRequest& request) const;

    Result<HttpResponse> get(std::string url, std::string bearer_token = {}) const;

    // Sends the request and hands a successful body to `on_chunk` as it arrives; the client's
    // total time limit does not apply (the stall timeout does), its connect timeout does. A stop
    // asked for by the handler or by `cancel` is not an error: the result says `cancelled`.
    // Errors: as send(), "no data from the server for {N} ms" after a stall, "no complete answer
    // from the server within {N} ms" past `total_timeout`, and the text of a hop that `check_hop`
    // refused.
    Result<HttpStreamResult> stream(const HttpRequest& request, const HttpChunkHandler& on_chunk,
                                    const HttpStreamOptions& stream_options = {}) const;

    const HttpClientOptions& options() const { return m_options; }

private:
    HttpClientOptions m_options;
};

// The standard reason phrase of a status ("Bad Gateway" for 502), or empty when it has none.
std::string_view http_reason_phrase(long status);

// Where libcurl sends a request for a URL, as its own URL parser reads it.
struct CurlUrlTarget {
    std::string scheme;  // lower case
    // The host connected to, or asked of a proxy, with its case kept: IPv4 in any form libcurl
    // takes is written in dotted decimal ("0x7f.1" is "127.0.0.1"), IPv6 in brackets, without
    // its zone.
    std::string host;
    long port = 0;  // the scheme's default when none is written
};

// `url` read by libcurl. Error: libcurl's text ("Bad hostname", "Port number was not a decimal
// number between 0 and 65535", ...).
Result<CurlUrlTarget> curl_url_target(std::string_view url);

// True for an https URL, and for a plain http URL whose host is a loopback address
// ("localhost", "127.0.0.1", "[::1]"): where tests stand in for a service. False for anything
// else, an unparsable URL included.
bool is_https_or_loopback_url(std::string_view url);

// Percent-encodes a text as one URL path segment: every byte other than the unreserved
// characters A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hexadecimal).
std::string percent_encode_path_segment(std::string_view segment);

}  // namespace halvo
