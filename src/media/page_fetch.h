// Fetching one URL for what the knowledge base can use of it: the readable text and title of an
// HTML page, the body of a plain-text resource, or, for audio and video, a temporary file.
//
// Every hop, redirects included, must be http or https. A connection has 10 s to stand, and a
// transfer fails after 60 s without a byte, or when it has run past the caller's total limit. Text bodies are held up to 16 MiB; media is streamed
// to its file up to 2 GiB (a larger one fails and its partial file is removed).
//
// A fetch started from outside the application (a browser capture, a deep link) reaches only
// public addresses: each hop's connected address is checked, so neither a redirect nor a name
// that resolves to this machine leads to it, and audio or video is refused before a byte is
// written. HALVO_FETCH_ALLOW_HOSTS admits named test servers. The UI's own fetch_url reaches
// this machine and intranet hosts as well when the user names them, but never through a redirect
// from a public address (checked on each hop's connected address in the same way). When the
// environment sends a hop through a proxy (http_proxy and the like, see environment_proxy.h),
// its connected address is the proxy's, so that hop is judged by the addresses its host stands
// for on this machine instead (see host_reach): a name that does not resolve here counts as public.
// Each hop's host is the one libcurl reads from its URL, the one it connects to or asks the proxy
// for; a URL that a browser reads otherwise (a backslash in the authority ends the host there for
// a browser, while libcurl reads what comes before an "@" as user info) is refused, from the app
// and from outside alike.
//
// Threads: any; fetch_page_content blocks its caller. Events go through the handle's emitter.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halvo {

class AppHandle;

struct FetchedPage {
    std::string url;  // as requested, not the address after redirects
    std::optional<std::string> title;
    std::optional<std::string> text;
    std::string content_type;  // normalised
    std::optional<std::string> file_path;
    // Audio or video that a fetch from outside did not download (never serialised).
    bool media_refused = false;
};

// The result as the UI reads it: url, title, text, content_type, file_path, in that order.
nlohmann::ordered_json to_json(const FetchedPage& page);

enum class FetchOrigin {
    App,      // the user asked in the UI
    Outside,  // a page or program outside the application asked
};

// How long a capture asked for from outside (the capture bridge, a deep link) may fetch in all.
// A bridge connection and a worker of the task pool wait for it, so a server that trickles bytes
// must not hold them.
inline constexpr std::chrono::milliseconds k_outside_capture_fetch_timeout{120000};

struct PageFetchOptions {
    FetchOrigin origin = FetchOrigin::App;
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds stall_timeout{60000};
    // The whole fetch, redirects included; 0: no limit (a large media download may take long).
    std::chrono::milliseconds total_timeout{0};
    uint64_t max_text_bytes = uint64_t(16) << 20;
    uint64_t max_media_bytes = uint64_t(2) << 30;
    std::filesystem::path temp_dir;  // empty: the system's temporary folder
};

// Sends GET for `url` (the HTTP status is not looked at) and answers by the normalised content
// type: audio/video to the file "halvo_media_{uuid}.{ext}" (created new, mode 0600) with one
// `fetch_progress` event per received piece when the length is announced; text/plain as its
// decoded body; anything else as HTML through extract_html_text. Errors: the HTTP client's text
// (invalid URL, no connection, TLS, stall), "no complete answer from the server within {N} ms",
// "refusing to fetch {host}: not a public address" (from outside), "refusing to fetch {host}: a
// redirect from a public address may not lead to a private one" (from the app), "refusing to
// fetch {host}: a backslash in its authority hides its host" and "refusing to fetch {host}:{port}:
// its URL ..." when the web's URL rules read another host or none (any hop), "page larger
// than {N} bytes", "media larger than {N} bytes", or the file system's text while creating or
// writing the media file (that partial file stays).
Result<FetchedPage> fetch_page_content(AppHandle& app, std::string_view url, const PageFetchOptions& options = {});

// The media file's extension: 1 to 8 ASCII letters or digits after the last "." of the URL path's
// last segment, else the one of the media type (audio/mpeg "mp3", video/mp4 "mp4", ...), else "bin".
std::string media_file_extension(std::string_view url, std::string_view content_type);

// The task of the command fetch_url: the fetch of a user's own request.
Result<nlohmann::ordered_json> fetch_url_task(AppHandle& app, const std::string& url);

}  // namespace halvo
