#include "media/page_fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/errno_error.h"
#include "core/json_reader.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "core/write_all.h"
#include "http/environment_proxy.h"
#include "http/http_client.h"
#include "media/body_text.h"
#include "media/html_text.h"
#include "media/public_address.h"
#include "media/web_address.h"
#include "state/app_handle.h"

namespace halvo {

namespace {

constexpr const char* k_user_agent = "Mozilla/5.0 (compatible; Halvo/0.1)";

bool is_media_type(std::string_view type) {
    return type.size() >= 6 && (type.starts_with("audio/") || type.starts_with("video/"));
}

bool is_plain_text(std::string_view type) { return type.size() >= 10 && type.starts_with("text/plain"); }

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (key == name) return std::string_view(value);
    return std::nullopt;
}

bool is_ext_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<std::string> extension_of_path(std::string_view url) {
    size_t scheme_end = url.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?#");
    if (path_start == std::string_view::npos || rest[path_start] != '/') return std::nullopt;
    std::string_view path = rest.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    std::string_view segment = path.substr(path.rfind('/') + 1);
    size_t dot = segment.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view ext = segment.substr(dot + 1);
    if (ext.empty() || ext.size() > 8) return std::nullopt;
    for (char c : ext)
        if (!is_ext_char(c)) return std::nullopt;
    return std::string(ext);
}

std::optional<std::string> extension_of_type(std::string_view type) {
    static constexpr std::pair<std::string_view, std::string_view> k_types[] = {
        {"audio/mpeg", "mp3"},  {"audio/mp3", "mp3"},     {"audio/wav", "wav"},    {"audio/x-wav", "wav"},
        {"audio/wave", "wav"},  {"audio/ogg", "ogg"},     {"audio/opus", "opus"},  {"audio/webm", "webm"},
        {"audio/mp4", "m4a"},   {"audio/x-m4a", "m4a"},   {"audio/aac", "aac"},    {"audio/flac", "flac"},
        {"audio/x-flac", "flac"}, {"video/mp4", "mp4"},   {"video/webm", "webm"},  {"video/quicktime", "mov"},
        {"video/x-matroska", "mkv"}, {"video/ogg", "ogv"}, {"video/mpeg", "mpeg"},
    };
    for (const auto& [name, ext] : k_types)
        if (name == type) return std::string(ext);
    return std::nullopt;
}

Result<std::filesystem::path> temp_folder(const PageFetchOptions& options) {
    if (!options.temp_dir.empty()) return options.temp_dir;
    std::error_code ec;
    auto folder = std::filesystem::temp_directory_path(ec);
    if (ec) return Error(ec.message());
    return folder;
}

// libcurl ends a URL's authority at the first "/", "?" or "#"; a browser, and parse_web_address,
// at a backslash too. So "http://docs.example.net\@127.0.0.1/" is docs.example.net to a browser,
// while libcurl reads "docs.example.net\" as user info and connects to 127.0.0.1.
bool authority_has_backslash(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view rest = url.substr(colon + 1);
    const size_t start = rest.find_first_not_of("/\\");
    if (rest.substr(0, start).find('\\') != std::string_view::npos) return true;
    if (start == std::string_view::npos) return false;
    rest = rest.substr(start);
    return rest.substr(0, rest.find_first_of("/?#")).find('\\') != std::string_view::npos;
}

// True when parse_web_address's host is libcurl's, written the way libcurl writes it: without
// case, IPv6 by its address, IPv4 in the forms inet_aton takes as libcurl's dotted decimal.
bool same_host(std::string_view curl_host, std::string_view web_host) {
    const std::string ours = ascii_lower(curl_host);
    const std::string theirs = ascii_lower(web_host);
    if (ours == theirs) return true;
    if (theirs.size() > 2 && theirs.front() == '[' && ours.size() > 2 && ours.front() == '[') {
        const std::string inside = theirs.substr(1, theirs.find_first_of("%]") - 1);
        const std::string curl_inside = ours.substr(1, ours.size() - 2);
        in6_addr a{}, b{};
        return inet_pton(AF_INET6, inside.c_str(), &a) == 1 && inet_pton(AF_INET6, curl_inside.c_str(), &b) == 1 &&
               std::memcmp(&a, &b, sizeof a) == 0;
    }
    in_addr v4{};
    if (inet_aton(theirs.c_str(), &v4) == 0) return false;
    char dotted[INET_ADDRSTRLEN] = {0};
    return inet_ntop(AF_INET, &v4, dotted, sizeof dotted) && ours == dotted;
}

long default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// The host and port a hop goes to: the ones libcurl connects to or asks its proxy for, read with
// its own parser. Every check judges that host. A URL that parse_web_address (the web's rules, as
// browsers and the rest of the application read URLs) reads otherwise is refused, so that no host
// shown or judged elsewhere differs from the one reached. Errors (the text after "refusing to
// fetch "): "{address}: {libcurl's text}" for a URL libcurl cannot read; "{host}: a backslash in
// its authority hides its host"; "{host}:{port}: its URL is invalid by the web's URL rules
// ({why})"; "{host}:{port}: its URL reads as host {host}:{port} by the web's URL rules".
Result<CurlUrlTarget> hop_target(std::string_view url, std::string_view address) {
    auto target = curl_url_target(url);
    if (!target.ok()) return Error(fmt::format("{}: {}", address, target.error().message()));
    if (authority_has_backslash(url))
        return Error(fmt::format("{}: a backslash in its authority hides its host", target->host));
    auto web = parse_web_address(url);
    if (!web.ok())
        return Error(fmt::format("{}:{}: its URL is invalid by the web's URL rules ({})", target->host, target->port,
                                 web.error().message()));
    const long web_port = web->port.value_or(default_port(web->scheme));
    if (!web->host || !same_host(target->host, *web->host) || web_port != target->port)
        return Error(fmt::format("{}:{}: its URL reads as host {}:{} by the web's URL rules", target->host, target->port,
                                 web->host.value_or(""), web_port));
    return target;
}

// What a hop reached. Its host and port admitted by name count as public (test servers on this
// machine standing in for the internet). Otherwise the address its connection reached counts,
// unless a proxy stood between: that address is then the proxy's, and the host's own addresses on
// this machine count instead. A host that no_proxy sends around the proxy counts by both, so a
// reading of no_proxy that differs from libcurl's cannot let a hop through.
AddressReach hop_reach(const std::vector<std::string>& allowed, std::string_view url, const CurlUrlTarget& target,
                       std::string_view address) {
    AddressReach reach;
    const std::string key = fmt::format("{}:{}", ascii_lower(target.host), target.port);
    for (const auto& entry : allowed) {
        if (entry != key) continue;
        reach.any_public = true;
        return reach;
    }
    auto proxy = environment_proxy(url);
    if (!proxy || proxy->bypassed) reach.add(address);
    if (proxy) {
        AddressReach by_name = host_reach(target.host);
        reach.any_public = reach.any_public || by_name.any_public;
        reach.any_private = reach.any_private || by_name.any_private;
    }
    return reach;
}

// Refuses a hop that may lead anywhere but the public internet.
std::optional<std::string> check_outside_hop(const std::vector<std::string>& allowed, std::string_view url,
                                             std::string_view address) {
    auto target = hop_target(url, address);
    if (!target.ok()) return "refusing to fetch " + target.error().message();
    if (!hop_reach(allowed, url, *target, address).any_private) return std::nullopt;
    return fmt::format("refusing to fetch {}: not a public address", target->host);
}

// The user may name this machine or the local network on purpose, and redirects among such
// addresses are theirs too; but a public server must not send the fetch there, so once a hop
// reached a public address no later one may reach a private one. Judged by the address each hop
// actually connected to, so a name that resolves differently on the second look gains nothing;
// behind a proxy by the addresses each hop's host stands for here (see hop_reach).
class RedirectGuard {
public:
    explicit RedirectGuard(std::vector<std::string> allowed) : m_allowed(std::move(allowed)) {}

    std::optional<std::string> check(std::string_view url, std::string_view address) {
        auto target = hop_target(url, address);
        if (!target.ok()) return "refusing to fetch " + target.error().message();
        const AddressReach reach = hop_reach(m_allowed, url, *target, address);
        if (m_reached_public && reach.any_private)
            return fmt::format("refusing to fetch {}: a redirect from a public address may not lead to a private one",
                               target->host);
        m_reached_public = m_reached_public || reach.any_public;
        return std::nullopt;
    }

private:
    std::vector<std::string> m_allowed;
    bool m_reached_public = false;
};

// What arrives of one response, sorted by the branch its content type chooses.
struct Receiver {
    Receiver(AppHandle& app_, const PageFetchOptions& options_, std::string url_)
        : app(app_), options(options_), url(std::move(url_)) {}

    AppHandle& app;
    const PageFetchOptions& options;
    std::string url;
    bool decided = false;
    std::string content_type;
    std::optional<std::string> charset;
    uint64_t announced = 0;
    std::string body;
    std::filesystem::path file_path;
    UniqueFd file;
    uint64_t written = 0;
    bool media_refused = false;
    std::optional<Error> error;

    void decide(const HttpHeaders& headers, int64_t length) {
        if (decided) return;
        decided = true;
        auto header = find_header(headers, "content-type");
        content_type = normalize_content_type(header);
        if (header) charset = content_type_charset(*header);
        announced = length > 0 ? uint64_t(length) : 0;
    }

    Result<void> open_media_file() {
        if (file) return {};
        auto folder = TRY(temp_folder(options));
        file_path = folder / fmt::format("halvo_media_{}.{}", uuid_v4(), media_file_extension(url, content_type));
        int fd = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return errno_error();
        file = UniqueFd(fd);
        return {};
    }

    bool fail(Error e) {
        error = std::move(e);
        return false;
    }

    bool take_media(std::string_view chunk) {
        if (options.origin == FetchOrigin::Outside) {
            media_refused = true;
            return false;
        }
        if (auto opened = open_media_file(); !opened.ok()) return fail(opened.release_error());
        if (written + chunk.size() > options.max_media_bytes) {
            file = UniqueFd();
            std::error_code ignored;
            std::filesystem::remove(file_path, ignored);
            return fail(Error(fmt::format("media larger than {} bytes", options.max_media_bytes)));
        }
        if (auto done = write_all(file.get(), chunk); !done.ok()) return fail(done.release_error());
        written += chunk.size();
        if (announced > 0) {
            double percent = double(written) / double(announced) * 100.0;
            if (percent > 4294967295.0) percent = 4294967295.0;
            if (percent < 0) percent = 0;
            nlohmann::ordered_json payload = {{"bytes", written}, {"percent", uint64_t(percent)}, {"total", announced}};
            (void)emit_app_event(app, "fetch_progress", payload);
        }
        return true;
    }

    bool take(std::string_view chunk) {
        if (is_media_type(content_type)) return take_media(chunk);
        if (body.size() + chunk.size() > options.max_text_bytes)
            return fail(Error(fmt::format("page larger than {} bytes", options.max_text_bytes)));
        body.append(chunk);
        return true;
    }

    Result<FetchedPage> finish() {
        FetchedPage page;
        page.url = url;
        page.content_type = content_type;
        if (is_media_type(content_type)) {
            if (options.origin == FetchOrigin::Outside) {
                page.media_refused = true;
                return page;
            }
            TRY(open_media_file());  // an empty body still makes its (empty) file
            if (::close(file.release()) != 0) return errno_error();
            page.file_path = lossy_path(file_path);
            return page;
        }
        std::string text = decode_body_text(body, charset);
        if (is_plain_text(content_type)) {
            page.text = std::move(text);
            return page;
        }
        auto html = extract_html_text(text);
        page.title = std::move(html.title);
        page.text = std::move(html.text);
        return page;
    }

    static std::string lossy_path(const std::filesystem::path& path);
};

std::string Receiver::lossy_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace

nlohmann::ordered_json to_json(const FetchedPage& page) {
    nlohmann::ordered_json out;
    out["url"] = page.url;
    out["title"] = value_or_null(page.title);
    out["text"] = value_or_null(page.text);
    out["content_type"] = page.content_type;
    out["file_path"] = value_or_null(page.file_path);
    return out;
}

std::string media_file_extension(std::string_view url, std::string_view content_type) {
    if (auto ext = extension_of_path(url)) return *ext;
    if (auto ext = extension_of_type(content_type)) return *ext;
    return "bin";
}

Result<FetchedPage> fetch_page_content(AppHandle& app, std::string_view url, const PageFetchOptions& options) {
    HttpClientOptions client_options;
    client_options.user_agent = k_user_agent;
    client_options.connect_timeout = options.connect_timeout;
    client_options.max_redirects = 10;
    HttpClient client(client_options);

    HttpRequest request;
    request.url = std::string(url);
    Receiver receiver(app, options, std::string(url));

    HttpStreamOptions stream;
    stream.stall_timeout = options.stall_timeout;
    stream.total_timeout = options.total_timeout;
    stream.any_status = true;
    stream.on_head = [&](long, int64_t length, const HttpHeaders& headers) { receiver.decide(headers, length); };
    if (options.origin == FetchOrigin::Outside) {
        stream.check_hop = [allowed = fetch_allowed_hosts()](std::string_view hop, std::string_view address, long) {
            return check_outside_hop(allowed, hop, address);
        };
    } else {
        stream.check_hop = [redirects = RedirectGuard(fetch_allowed_hosts())](
                               std::string_view hop, std::string_view address, long) mutable {
            return redirects.check(hop, address);
        };
    }
    auto streamed = client.stream(request, [&](std::string_view chunk) { return receiver.take(chunk); }, stream);
    if (receiver.error) return std::move(*receiver.error);
    if (!streamed.ok()) return streamed.release_error();
    receiver.decide(streamed->headers, -1);
    return receiver.finish();
}

Result<nlohmann::ordered_json> fetch_url_task(AppHandle& app, const std::string& url) {
    auto page = TRY(fetch_page_content(app, url));
    return to_json(page);
}

}  // namespace halvo
