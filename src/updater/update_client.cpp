/*
 * Finds a newer release in a JSON manifest and fetches its package, refusing whatever is not
 * properly signed. A client is made from an endpoint and a public key; a check reads the manifest
 * and yields an update when its version is higher, and that update is then passed to the download.
 * The download streams into a temporary file, maps it, and verifies the signature and the version
 * named in the signed comment before handing the package out. The same address rule is applied to
 * the endpoint, the address that answered, the package address and its redirects.
 */
#include "updater/update_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/handles.h"
#include "core/json_reader.h"
#include "http/download.h"

namespace halvo {

namespace {

using CurlUrlPtr = std::unique_ptr<CURLU, Freer<curl_url_cleanup>>;

struct UrlParts {
    std::string scheme;
    std::string host;
};

Result<UrlParts> parse_url(std::string_view text) {
    CurlUrlPtr url(curl_url());
    // libcurl needs a terminated string, which a view does not promise.
    std::string owned(text);
    // With no flags set, an address without a scheme is an error instead of getting a guessed one.
    if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); code != CURLUE_OK) {
        return Error(curl_url_strerror(code));
    }
    UrlParts parts;
    for (auto [part, target] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
        char* value = nullptr;
        // A part that cannot be read leaves its string empty, which matches no accepted scheme or
        // host in require_secure.
        if (curl_url_get(url.get(), part, &value, 0) == CURLUE_OK && value) *target = value;
        curl_free(value);
    }
    return parts;
}

// Signatures protect the package; https also keeps the manifest from being swapped on the way.
Result<void> require_secure(std::string_view url) {
    // An address that does not parse ends in the same error as one with a wrong scheme.
    auto parts = parse_url(url);
    if (parts.ok()) {
        if (parts->scheme == "https") return {};
        bool loopback = parts->host == "127.0.0.1" || parts->host == "localhost" || parts->host == "[::1]";
        if (parts->scheme == "http" && loopback) return {};
    }
    return Error("Update address must use https: " + std::string(url));
}

Result<std::string> text_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return Error(std::string("Invalid update manifest: no text member ") + key);
    return it->get<std::string>();
}

// Version, url and signature are required text. Notes of another type are dropped and pub_date is
// kept as whatever JSON it is, so neither of them can make a manifest fail.
Result<AvailableUpdate> read_manifest(std::string_view body) {
    nlohmann::json manifest = parse_json_or_discarded(body);
    if (manifest.is_discarded() || !manifest.is_object()) return Error("Invalid update manifest: not a JSON object");
    AvailableUpdate update;
    update.version = TRY(text_member(manifest, "version"));
    if (auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string()) update.notes = notes->get<std::string>();
    if (auto date = manifest.find("pub_date"); date != manifest.end()) update.pub_date = *date;
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(update_platform()) ||
        !(*platforms)[std::string(update_platform())].is_object()) {
        return Error("Invalid update manifest: no package for " + std::string(update_platform()));
    }
    const auto& entry = (*platforms)[std::string(update_platform())];
    update.url = TRY(text_member(entry, "url"));
    update.signature = TRY(text_member(entry, "signature"));
    return update;
}

// "1 GiB", "4 MiB", or the bytes for a limit of neither.
std::string size_words(uint64_t bytes) {
    constexpr uint64_t k_gib = uint64_t(1) << 30, k_mib = uint64_t(1) << 20;
    // Zero is divisible by everything, so without the first test it would read "0 GiB". 1536 MiB
    // is no whole number of GiB and reads "1536 MiB".
    if (bytes > 0 && bytes % k_gib == 0) return std::to_string(bytes / k_gib) + " GiB";
    if (bytes > 0 && bytes % k_mib == 0) return std::to_string(bytes / k_mib) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string_view update_platform() {
#if defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-x86_64";
#endif
}

Result<int> compare_versions(std::string_view a, std::string_view b) {
    auto parts = [](std::string_view text) -> Result<std::vector<unsigned long long>> {
        std::vector<unsigned long long> out;
        std::string_view rest = text;
        while (true) {
            size_t dot = rest.find('.');
            std::string_view part = rest.substr(0, dot);
            // At most 18 digits fit easily in 64 bits, so stoull cannot overflow and throw. Empty
            // parts are refused as well, which covers "", "1..2" and "1.".
            if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string_view::npos) {
                return Error("invalid version " + std::string(text));
            }
            out.push_back(std::stoull(std::string(part)));
            if (dot == std::string_view::npos) return out;
            rest.remove_prefix(dot + 1);
        }
    };
    auto left = TRY(parts(a));
    auto right = TRY(parts(b));
    for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        // For "1.10.0" against "1.9" the first parts are equal, then 10 > 9 answers 1. "1.2" and
        // "1.2.0" compare equal because the missing part is 0.
        unsigned long long x = i < left.size() ? left[i] : 0, y = i < right.size() ? right[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool comment_names_version(std::string_view comment, std::string_view version) {
    constexpr std::string_view k_label = "version:";
    // A label followed by another version does not end the search; later labels are tried too.
    for (size_t at = comment.find(k_label); at != std::string_view::npos; at = comment.find(k_label, at + 1)) {
        std::string_view rest = comment.substr(at + k_label.size());
        // "version: 1.2.3" is how a person writes it on minisign's command line.
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        // The whole word must be equal, so "version:1.2.30" does not name 1.2.3. Without a
        // following blank, `end` is npos and the word runs to the end of the comment.
        size_t end = rest.find_first_of(" \t");
        if (rest.substr(0, end) == version) return true;
    }
    return false;
}

// Returns the text unchanged once it parses. The https rule is applied later, by create.
Result<std::string> UpdateClient::parse_endpoint(std::string_view endpoint) {
    auto parsed = parse_url(endpoint);
    if (!parsed.ok()) return Error("Invalid updater endpoint: " + parsed.error().message());
    return std::string(endpoint);
}

Result<UpdateClient> UpdateClient::create(std::string endpoint, std::string_view public_key, HttpClientOptions options) {
    TRY(require_secure(endpoint));
    // `public_key` is the base64 of a whole key file, so two decodings happen: this one gives the
    // file's text, and the parser then decodes the key line in it.
    auto key_file = decode_base64(public_key);
    if (!key_file.ok()) return Error("invalid public key: " + key_file.error().message());
    auto key = TRY(parse_minisign_public_key(*key_file));
    return UpdateClient(std::move(endpoint), key, std::move(options));
}

Result<std::optional<AvailableUpdate>> UpdateClient::check(std::string_view current_version) const {
    HttpClient client(m_options);
    HttpRequest request;
    request.url = m_endpoint;
    request.headers = {{"Accept", "application/json"}};
    auto response = TRY(client.send(request));
    // Redirects may have led away from the endpoint, so the address that answered is checked
    // before its status or body is used.
    TRY(require_secure(response.effective_url.empty() ? m_endpoint : response.effective_url));
    if (!response.success()) {
        return Error("Update manifest request failed with status: " + std::to_string(response.status));
    }
    auto update = TRY(read_manifest(response.body));
    auto order = compare_versions(update.version, current_version);
    if (!order.ok()) return Error("Invalid update manifest: " + order.error().message());
    // An equal version counts as no update, and so does a lower one: a manifest cannot move the
    // program back.
    if (order.value() <= 0) return std::optional<AvailableUpdate>();
    return std::optional<AvailableUpdate>(std::move(update));
}

Result<std::shared_ptr<const UpdatePackage>> UpdateClient::download(const AvailableUpdate& update,
                                                                    uint64_t max_bytes) const {
    TRY(require_secure(update.url));
    // Decoded before the transfer, so a malformed signature is reported without downloading the
    // package.
    auto signature_file = decode_base64(update.signature);
    if (!signature_file.ok()) return Error("Update signature check failed: the signature is not base64");

    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) return Error(ec.message());
    // From here each early return drops the package object, and nothing unverified reaches the
    // caller.
    std::unique_ptr<UpdatePackage> package = TRY(UpdatePackage::create(folder));

    HttpClient client(m_options);
    HttpRequest request;
    request.url = update.url;
    request.headers = {{"Accept", "application/octet-stream"}};
    HttpDownloadOptions options;
    options.max_bytes = max_bytes;
    // A package takes longer than a manifest: the limit is 30 minutes (1,800,000 ms), or the
    // client's own timeout when that is longer.
    options.stream.total_timeout = std::max(m_options.timeout, std::chrono::milliseconds(30 * 60 * 1000));
    // A returned text refuses the address and nullopt lets it pass, so an https address cannot
    // redirect to plain http on another host.
    options.stream.check_hop = [](std::string_view url, std::string_view, long) -> std::optional<std::string> {
        if (auto secure = require_secure(url); !secure.ok()) return secure.error().message();
        return std::nullopt;
    };
    HttpDownloadResult result = download_to_fd(client, request, package->fd(), options);
    // Status and size failures get their own wording; the others keep the transfer's error, with a
    // general text when it has none.
    switch (result.failure) {
        case HttpDownloadFailure::None: break;
        case HttpDownloadFailure::Status:
            return Error("Download request failed with status: " + std::to_string(result.status));
        case HttpDownloadFailure::TooLarge:
            return Error("Update package is larger than the " + size_words(max_bytes) + " limit");
        default: return result.error.value_or(Error("Update download failed"));
    }
    TRY(package->map());

    // The signature is checked over the bytes of the same object that is returned, so the package
    // has to be mapped first.
    auto comment = verify_minisign(package->bytes(), *signature_file, m_key);
    if (!comment.ok()) return Error("Update signature check failed: " + comment.error().message());
    // A valid signature alone would also fit an older package listed under a higher version
    // number. The comment is signed, so the version in it belongs to this package.
    if (!comment_names_version(*comment, update.version)) {
        return Error("Update signature check failed: the signed comment does not name version " + update.version);
    }
    return std::shared_ptr<const UpdatePackage>(std::move(package));
}

}  // namespace halvo
