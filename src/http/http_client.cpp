/*
 * Runs HTTP requests through libcurl, either collecting the whole body in memory or passing it
 * piece by piece to a handler. Each call sets up its own easy handle and a state struct on the
 * stack, whose address libcurl hands back to the callbacks while curl_easy_perform blocks.
 * Callbacks cannot return an error themselves: they set a flag in that struct and make libcurl
 * abort, and the calling method turns the flag into the message. Both paths share the code that
 * applies the request, the redirect rules and the header parsing. The rest are URL and status
 * helpers that need no client.
 */
#include "http/http_client.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/ascii.h"
#include "core/handles.h"

namespace halvo {

namespace {

using CurlEasy = std::unique_ptr<CURL, Freer<curl_easy_cleanup>>;
using CurlList = std::unique_ptr<curl_slist, Freer<curl_slist_free_all>>;

// Global setup must not race between threads, so the first request does it and concurrent callers
// wait until it is finished.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one send() call, shared with its callbacks. The flags record why a callback aborted,
// since libcurl's own code only says that one did.
struct Transfer {
    HttpResponse response;
    size_t max_body_bytes = 0;
    bool body_too_large = false;
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled = false;
};

// Installed only when the request has a cancel flag, so the pointer is not tested here. A non-zero
// return makes libcurl abort the transfer.
int on_send_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (!transfer->cancel->load()) return 0;
    transfer->cancelled = true;
    return 1;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    // Checked before appending, so the buffer does not grow past the limit: with a limit of 10 and
    // 8 bytes held, 3 more make 11 and stop the transfer, while 2 more still fit.
    if (transfer->response.body.size() + bytes > transfer->max_body_bytes) {
        transfer->body_too_large = true;
        return 0;  // makes libcurl stop with a write error
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

// Line ends are stripped at the back only, which turns the "\r\n" that closes a header block into
// an empty view. The result points into the caller's text.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

void record_header_line(HttpHeaders& headers, std::string_view line) {
    // Each response of a redirect chain starts with its status line: keep only the last one's headers.
    if (line.starts_with("HTTP/")) {
        headers.clear();
        return;
    }
    // Splits at the first colon, so a value may hold more of them, as a URL in Location does. The
    // blank closing line has none and is skipped. Names are stored in lower case for the lookup in
    // HttpResponse::header, and a repeated header stays as separate entries in arrival order.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.emplace_back(ascii_lower(trim_blanks(line.substr(0, colon))),
                         std::string(trim_blanks(line.substr(colon + 1))));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    record_header_line(transfer->response.headers, std::string_view(data, bytes));
    return bytes;
}

using SteadyClock = std::chrono::steady_clock;

// State of one stream() call. The handler, options and cancel flag are borrowed from the caller
// and must stay alive until the call returns.
struct StreamTransfer {
    CURL* curl = nullptr;
    HttpStreamResult result;
    const HttpChunkHandler* on_chunk = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    const HttpStreamOptions* options = nullptr;
    // The reason check_hop gave for turning a connection down; empty while no hop has been
    // refused.
    std::optional<std::string> refused_hop;
    size_t max_body_bytes = 0;
    std::chrono::milliseconds stall_timeout{0};
    std::chrono::milliseconds total_timeout{0};
    SteadyClock::time_point started;
    // Moved forward by arriving header and body bytes only. It starts at the beginning of the
    // call, so the name look-up, connecting, sending and waiting for the answer all count towards
    // the stall limit.
    SteadyClock::time_point last_activity;
    bool headers_done = false;
    bool stalled = false;
    bool overdue = false;
};

std::chrono::milliseconds elapsed_ms(SteadyClock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since);
}

size_t on_stream_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<StreamTransfer*>(user);
    size_t bytes = size * count;
    transfer->last_activity = SteadyClock::now();
    std::string_view line(data, bytes);
    record_header_line(transfer->result.headers, line);
    // A blank line ends each response head. Later heads in a redirect chain overwrite the time, so
    // the last one remains.
    if (trim_blanks(line).empty()) transfer->result.header_time = elapsed_ms(transfer->started);
    return bytes;
}

size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<StreamTransfer*>(user);
    size_t bytes = size * count;
    transfer->last_activity = SteadyClock::now();
    // The first body piece is the sign that the final head is complete: libcurl does not pass on
    // the bodies of redirects it follows. So on_head runs at most once, before the handler sees
    // data, and not at all when the body is empty.
    if (!transfer->headers_done) {
        transfer->headers_done = true;
        curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &transfer->result.status);
        if (transfer->options->on_head) {
            // Stays at -1 when the response announced no length, which on_head can tell apart from
            // a real 0.
            curl_off_t length = -1;
            if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
            transfer->options->on_head(transfer->result.status, int64_t(length), transfer->result.headers);
        }
    }
    if (!transfer->result.success() && !transfer->options->any_status) {
        auto& body = transfer->result.error_body;
        // Keeps the start of an error body up to the limit and drops the rest. With a limit of 10,
        // 8 bytes held and 5 arriving, min(5, 10 - 8) appends 2. The full count is still returned
        // below, because a smaller one would make libcurl abort and the status would be lost
        // behind a write error.
        body.append(data, std::min(bytes, transfer->max_body_bytes - std::min(body.size(), transfer->max_body_bytes)));
        return bytes;
    }
    // The flag is tested first, so the handler gets no more data once cancellation is seen.
    // Returning 0 ends the transfer with a write error, which stream() recognises by the cancelled
    // mark.
    if ((transfer->cancel && transfer->cancel->load()) || !(*transfer->on_chunk)(std::string_view(data, bytes))) {
        transfer->result.cancelled = true;
        return 0;
    }
    return bytes;
}

// libcurl calls this during the transfer and about once a second while nothing moves, so
// cancellation and both time limits work on a silent connection too, though only to roughly that
// precision.
int on_stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<StreamTransfer*>(user);
    if (transfer->cancel && transfer->cancel->load()) {
        transfer->result.cancelled = true;
        return 1;
    }
    if (elapsed_ms(transfer->last_activity) >= transfer->stall_timeout) {
        transfer->stalled = true;
        return 1;
    }
    // Here 0 means no limit; the stall limit above has no such special value.
    if (transfer->total_timeout.count() > 0 && elapsed_ms(transfer->started) >= transfer->total_timeout) {
        transfer->overdue = true;
        return 1;
    }
    return 0;
}

// Runs for each request of a redirect chain, after the connection is made and before the request
// is sent on it, so a refused host receives no request. The address is that of the peer actually
// connected to, which is the proxy when one is in use.
int on_stream_prerequest(void* user, char* address, char*, int port, int) {
    auto* transfer = static_cast<StreamTransfer*>(user);
    char* url = nullptr;
    if (curl_easy_getinfo(transfer->curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) url = const_cast<char*>("");
    transfer->refused_hop = transfer->options->check_hop(url, address ? address : "", long(port));
    return transfer->refused_hop ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// Joins libcurl's general text for the code with the detail from the error buffer, if it wrote any
// there.
Error curl_error(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    if (detail && *detail) text += fmt::format(": {}", trim_blanks(detail));
    return Error(std::move(text));
}

void apply_common_options(CURL* h, const HttpClientOptions& options) {
    // Outside input decides the address: never let it reach file://, ftp:// and the like,
    // neither directly nor through a redirect.
    const char* protocols = options.https_only ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // Going past this number of redirects fails the transfer rather than returning the last
    // redirect.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(options.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for name look-ups
    if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
}

// The request's own parts: address, header lines (the bearer token as Authorization), method and
// body. `headers` keeps the header list for the transfer; the body is not copied, so `request`
// outlives it too.
void apply_request(CURL* h, const HttpRequest& request, CurlList& headers) {
    auto append_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        // The append returns the head of the same list, or null when it fails, leaving the old
        // list intact. The old pointer is released before the reset because freeing it would also
        // free the list that `next` now heads.
        if (next) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    for (const auto& [name, value] : request.headers) append_header(name + ": " + value);
    if (!request.bearer_token.empty()) append_header("Authorization: Bearer " + request.bearer_token);

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // A plain GET without a body keeps libcurl's default. Otherwise POSTFIELDS switches the handle
    // to a POST and CUSTOMREQUEST replaces the method name. The explicit size lets the body
    // contain zero bytes, and libcurl adds a form Content-Type unless the headers set one.
    if (request.method != "GET" || !request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    }
}

}  // namespace

// Compares exactly against stored names, which are lower case, so `name` must be too. Gives the
// first match, or an empty view when there is none; the view is valid only while this response and
// its headers are unchanged.
std::string_view HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return {};
}

HttpClient::HttpClient(HttpClientOptions options) : m_options(std::move(options)) {}

Result<HttpResponse> HttpClient::get(std::string url, std::string bearer_token) const {
    HttpRequest request;
    request.url = std::move(url);
    request.bearer_token = std::move(bearer_token);
    return send(request);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    init_curl_once();
    CurlEasy curl(curl_easy_init());
    if (!curl) return Error("could not start an HTTP request");
    CURL* h = curl.get();

    Transfer transfer;
    transfer.max_body_bytes = m_options.max_body_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {0};

    CurlList headers;
    apply_request(h, request, headers);
    apply_common_options(h, m_options);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(request.timeout.value_or(m_options.timeout).count()));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (request.cancel) {
        // A flag that is already set ends the call before anything is sent.
        if (request.cancel->load()) return Error("request cancelled");
        transfer.cancel = request.cancel;
        // libcurl leaves the progress callback uncalled unless NOPROGRESS is switched off.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_send_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    CURLcode code = curl_easy_perform(h);
    // The callbacks' flags come before the result code, which would describe their aborts only as
    // a callback or write failure.
    if (transfer.cancelled) return Error("request cancelled");
    if (transfer.body_too_large)
        return Error(fmt::format("response body larger than {} bytes", m_options.max_body_bytes));
    if (code != CURLE_OK) return curl_error(code, error_buffer);

    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    char* effective = nullptr;
    // The string belongs to the handle, so it is copied before the handle is freed. After
    // redirects it is the last address, not the requested one.
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        transfer.response.effective_url = effective;
    return std::move(transfer.response);
}

// An HTTP error status is still a successful call here, and so is a cancellation, marked in the
// result. Errors are left for transfers that failed, ran out of time or had a hop refused.
Result<HttpStreamResult> HttpClient::stream(const HttpRequest& request, const HttpChunkHandler& on_chunk,
                                            const HttpStreamOptions& stream_options) const {
    init_curl_once();
    CurlEasy curl(curl_easy_init());
    if (!curl) return Error("could not start an HTTP request");
    CURL* h = curl.get();

    StreamTransfer transfer;
    transfer.curl = h;
    transfer.on_chunk = &on_chunk;
    transfer.cancel = stream_options.cancel;
    transfer.options = &stream_options;
    transfer.max_body_bytes = m_options.max_body_bytes;
    transfer.stall_timeout = stream_options.stall_timeout;
    transfer.total_timeout = stream_options.total_timeout;
    transfer.started = transfer.last_activity = SteadyClock::now();
    char error_buffer[CURL_ERROR_SIZE] = {0};

    CurlList headers;
    apply_request(h, request, headers);
    apply_common_options(h, m_options);
    // No Accept-Encoding: a compressed stream would reach the handler in bursts the decoder holds.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_stream_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_stream_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_stream_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    // Set only when there is a check to run, since the callback calls check_hop without testing
    // it.
    if (stream_options.check_hop) {
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_stream_prerequest);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    }

    CURLcode code = curl_easy_perform(h);
    transfer.result.total_time = elapsed_ms(transfer.started);
    // These causes are read before the code, because each of them reaches libcurl as the same kind
    // of callback abort.
    if (transfer.stalled)
        return Error(fmt::format("no data from the server for {} ms", stream_options.stall_timeout.count()));
    if (transfer.overdue)
        return Error(fmt::format("no complete answer from the server within {} ms", stream_options.total_timeout.count()));
    if (transfer.refused_hop) return Error(std::move(*transfer.refused_hop));
    if (code != CURLE_OK && !transfer.result.cancelled) return curl_error(code, error_buffer);
    // The body callback has read the status only if a body arrived; this covers answers without
    // one.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.result.status);
    return std::move(transfer.result);
}

// Useful where the response carries no phrase, as in HTTP/2. An unlisted status gives an empty
// view; the others point at literals and stay valid for good.
std::string_view http_reason_phrase(long status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
    }
}

// Encodes one segment, not a whole path: "a/b" becomes "a%2Fb", as '/' is 0x2F and its halves 2
// and 15 pick '2' and 'F'. A '%' is encoded as well, so text that is already encoded would be
// encoded twice.
std::string percent_encode_path_segment(std::string_view segment) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    // Unsigned, so bytes from 0x80 up do not become negative indexes into the digit table.
    for (unsigned char c : segment) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += char(c);
        } else {
            out += '%';
            out += k_hex[c >> 4];
            out += k_hex[c & 15];
        }
    }
    return out;
}

// Splits the URL with libcurl's own parser, so the host and port judged here are read by the same
// rules as in a transfer.
Result<CurlUrlTarget> curl_url_target(std::string_view url) {
    using CurlUrl = std::unique_ptr<CURLU, Freer<curl_url_cleanup>>;
    CurlUrl handle(curl_url());
    if (!handle) return Error("out of memory");
    if (CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0); code != CURLUE_OK)
        return Error(curl_url_strerror(code));
    auto part = [&](CURLUPart which, unsigned flags) -> Result<std::string> {
        char* value = nullptr;
        if (CURLUcode code = curl_url_get(handle.get(), which, &value, flags); code != CURLUE_OK)
            return Error(curl_url_strerror(code));
        std::string text = value ? value : "";
        curl_free(value);
        return text;
    };
    CurlUrlTarget target;
    target.scheme = ascii_lower(TRY(part(CURLUPART_SCHEME, 0)));
    target.host = TRY(part(CURLUPART_HOST, 0));
    const std::string port = TRY(part(CURLUPART_PORT, CURLU_DEFAULT_PORT));
    // No error check is needed: libcurl has already accepted the port as a number.
    target.port = std::strtol(port.c_str(), nullptr, 10);
    return target;
}

bool is_https_or_loopback_url(std::string_view url) {
    auto target = curl_url_target(url);
    if (!target.ok()) return false;
    if (target->scheme == "https") return true;
    const std::string& host = target->host;
    return target->scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]");
}

}  // namespace halvo
