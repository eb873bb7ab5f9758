/*
 * Answers requests of the asset scheme with files from the vault's attachment folders. serve_asset
 * takes the URL's path, decodes it, maps it to a path under one of two areas, resolves that on
 * disk and reads it. The text is checked before the disk is touched, and the resolved path again
 * afterwards, because links can lead elsewhere than the text says. A failure at any step gives the
 * same 404, so the reply does not tell which one it was.
 */
#include "lib/asset_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "core/path_within.h"
#include "core/percent_decode.h"
#include "core/unique_fd.h"
#include "lib/navigation_guard.h"

namespace halvo {

namespace {

// Both prefixes end in a slash, so a name such as "assets2" does not match; contained_file cuts
// the slash off to get the folder.
constexpr std::string_view k_derivatives = "_halvo/attachments/derivatives/";
constexpr std::string_view k_assets = "assets/";

SchemeResponse not_found() { return {404, "not found", {}}; }

// The URL's path: after the authority, before the query or fragment; "/" when empty.
std::string_view url_path(std::string_view url) {
    size_t colon = url.find(':');
    std::string_view rest = colon == std::string_view::npos ? url : url.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        size_t slash = rest.find_first_of("/?#");
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest.empty() ? std::string_view("/") : rest;
}

// The real file for the mapped path, or "" when it (or its area) leaves the vault.
std::filesystem::path contained_file(const std::filesystem::path& vault_dir, const std::string& mapped) {
    std::error_code ec;
    auto vault = std::filesystem::canonical(vault_dir, ec);
    if (ec) return {};
    std::string_view area_prefix = mapped.starts_with(k_derivatives) ? k_derivatives : k_assets;
    auto area = std::filesystem::canonical(vault_dir / std::string(area_prefix.substr(0, area_prefix.size() - 1)), ec);
    if (ec || !path_within(area, vault)) return {};
    // canonical follows links and fails for a file that does not exist. The area itself is refused
    // too, as the path "assets/" would name it.
    auto real = std::filesystem::canonical(vault_dir / mapped, ec);
    if (ec || real == area || !path_within(real, area)) return {};
    return real;
}

bool read_regular_file(const std::filesystem::path& path, std::string& out) {
    // The path is already resolved, so a link in last place must have appeared since; O_NOFOLLOW
    // makes the open fail then.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    struct stat info {};
    // Asks the open descriptor and not the path, so the check concerns the very file that is read.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    out.clear();
    // The size is just a hint: the loop reads up to the end of the file, even if it has grown or
    // shrunk meanwhile.
    out.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

// Decoding comes first, so that encoded separators are treated like plain ones: "/%5Cimg%5Ca.png"
// becomes "//img/a.png" and then "img/a.png". A path of slashes alone gives "".
std::string decode_asset_path(std::string_view raw_path) {
    std::string text = percent_decode(raw_path);
    for (auto& c : text) {
        if (c == '\\') c = '/';
    }
    size_t first = text.find_first_not_of('/');
    return first == std::string::npos ? std::string() : text.substr(first);
}

// Expects decode_asset_path's result and returns "" for a refusal. A bare name falls under the
// assets: "a.png" gives "assets/a.png". Under "_halvo/" the derivatives alone are reachable.
std::string map_asset_path(std::string_view decoded) {
    if (decoded.empty()) return "";
    std::string mapped;
    if (decoded.starts_with(k_derivatives)) mapped = decoded;
    else if (decoded.starts_with("_halvo/")) return "";
    else if (decoded.starts_with(k_assets)) mapped = decoded;
    else mapped = std::string(k_assets) + std::string(decoded);
    if (mapped.front() == '/') return "";
    size_t start = 0;
    while (start <= mapped.size()) {
        size_t end = mapped.find('/', start);
        std::string_view part = std::string_view(mapped).substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Compares whole components, so "a..b" passes while "a/../b" is refused.
        if (part == "..") return "";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!mapped.starts_with(k_assets) && !mapped.starts_with(k_derivatives)) return "";
    return mapped;
}

// The extension is compared in lower case, so "Photo.JPG" is a JPEG. serve_asset passes the
// requested path, not the resolved one, so for a link its own name decides the type.
std::string asset_content_type_for(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "pdf") return "application/pdf";
    return "application/octet-stream";
}

SchemeResponse serve_asset(const std::filesystem::path& vault_dir, std::string_view url) {
    auto parts = split_url(url);
    // A URL may leave the host out; if it names one, it must be "localhost".
    if (!parts || (parts->host && *parts->host != "localhost")) return not_found();
    std::string mapped = map_asset_path(decode_asset_path(url_path(url)));
    if (mapped.empty()) return not_found();
    auto real = contained_file(vault_dir, mapped);
    if (real.empty()) return not_found();
    SchemeResponse response;
    if (!read_regular_file(real, response.body)) return not_found();
    response.status = 200;
    // No Access-Control-Allow-Origin: our pages show vault files in elements, which need none, and
    // a "*" would let any origin that reaches the scheme read the vault.
    response.headers = {{"Content-Type", asset_content_type_for(vault_dir / mapped)}};
    return response;
}

}  // namespace halvo
