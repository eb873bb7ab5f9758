/*
 * Turns a text into an embedding vector over HTTP and a vector into bytes for storage.
 * build_embedding_client prepares the base URL and HTTP client once; request_embedding then cuts
 * the text, posts it and hands the reply to a strict JSON decoder. The URL helpers serve only the
 * warning about a key sent unencrypted. The one state shared between calls is the set of base URLs
 * already warned about.
 */
#include "index/embedding_client.h"

#include <cstring>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/json_reader.h"
#include "core/utf8.h"
#include "dev_log/dev_log.h"

namespace halvo {

namespace {

// The host of an absolute URL, lower-cased, without user information, port or IPv6 brackets.
std::string url_host(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme_end + 3);
    // The path, query and fragment are cut first, so an '@' or ':' inside them is not taken for a
    // part of the authority.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        // For "user@[::1]:8080" the user part is gone by now, leaving "[::1]:8080". The bracket
        // closes at index 4, so three characters from index 1 are kept: "::1". Cutting at the
        // first ':' as below would leave only "[".
        auto close = rest.find(']');
        return ascii_lower(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return ascii_lower(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "::1") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

void warn_once_about_key_in_clear(const EmbeddingClient& client) {
    if (client.api_key.empty() || !sends_key_in_clear(client.base_url)) return;
    static std::mutex mutex;
    static std::set<std::string> warned;
    {
        std::lock_guard lock(mutex);
        // insert() reports false for a URL already present. The whole base URL is the key, so two
        // paths on one host warn separately. The lock ends with this block, before the log is
        // written.
        if (!warned.insert(client.base_url).second) return;
    }
    dev_log_write(LogLevel::Warn, "index", "embedding_key_sent_in_clear",
                  {log_field_str("host", url_host(client.base_url)), log_field_str("scheme", "http")});
}

std::string first_scalars(std::string_view text, size_t count) {
    std::string out;
    size_t taken = 0;
    // Whole scalars are appended, so the cut does not split a multi-byte character: two scalars of
    // "aéz" give "aé", three bytes.
    for_each_scalar(text, [&](char32_t, std::string_view bytes) {
        if (taken++ < count) out += bytes;
    });
    return out;
}

// Reads {"data": [{"embedding": [numbers...]}, ...]}; other keys are ignored. Every element of
// "data" must have its "embedding", as the reply's shape says, even though only the first is used.
Result<std::vector<std::vector<float>>> decode_embed_response(std::string_view body) {
    nlohmann::json root = parse_json_or_discarded(body);
    if (root.is_discarded()) return Error("invalid JSON");
    if (!root.is_object()) return Error("expected an object");
    auto data = root.find("data");
    // As the HTTP status is not examined, a service's JSON error object without "data" ends here.
    if (data == root.end()) return Error("missing field `data`");
    if (!data->is_array()) return Error("field `data`: expected a list");
    std::vector<std::vector<float>> vectors;
    // An empty list passes and gives no vectors; request_embedding turns that into its own error.
    for (const auto& element : *data) {
        if (!element.is_object()) return Error("field `data`: expected objects");
        auto embedding = element.find("embedding");
        if (embedding == element.end()) return Error("missing field `embedding`");
        if (!embedding->is_array()) return Error("field `embedding`: expected a list");
        std::vector<float> vector;
        vector.reserve(embedding->size());
        for (const auto& value : *embedding) {
            if (!value.is_number()) return Error("field `embedding`: expected numbers");
            vector.push_back(value.get<float>());
        }
        vectors.push_back(std::move(vector));
    }
    return vectors;
}

}  // namespace

bool sends_key_in_clear(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || ascii_lower(url.substr(0, scheme_end)) != "http") return false;
    return !is_loopback_host(url_host(url));
}

EmbeddingClient build_embedding_client(const EmbeddingEndpoint& endpoint) {
    EmbeddingClient client;
    // Trailing slashes go because request_embedding appends "/embeddings", which brings its own.
    client.base_url = endpoint.baseUrl;
    while (!client.base_url.empty() && client.base_url.back() == '/') client.base_url.pop_back();
    client.model = endpoint.model;
    client.api_key = endpoint.apiKey;
    HttpClientOptions options;
    options.timeout = k_embedding_request_timeout;
    client.http = std::make_shared<const HttpClient>(options);
    // Comes after base_url and api_key are filled in, since the check reads both.
    warn_once_about_key_in_clear(client);
    return client;
}

Result<std::vector<float>> request_embedding(const EmbeddingClient& client, std::string_view text) {
    nlohmann::ordered_json body;
    body["input"] = first_scalars(text, k_embedding_input_max_chars);
    body["model"] = client.model;

    HttpRequest request;
    request.method = "POST";
    request.url = client.base_url + "/embeddings";
    request.headers = {{"Content-Type", "application/json"}};
    // With the replace handler, invalid UTF-8 in the text becomes U+FFFD; the default handler
    // would throw out of this function.
    request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.bearer_token = client.api_key;
    auto response = TRY(client.http->send(request));

    auto decoded = decode_embed_response(response.body);
    // One text, so the reason reaches the user too (a context would hide it behind its message).
    if (!decoded.ok()) return Error("decoding embedding response: " + decoded.error().message());
    auto vectors = std::move(decoded).release_value();
    // front() on an empty vector is undefined, so this check has to come first.
    if (vectors.empty()) return Error("empty embedding response");
    return std::move(vectors.front());
}

std::vector<uint8_t> embedding_to_bytes(const std::vector<float>& vector) {
    std::vector<uint8_t> bytes;
    bytes.reserve(vector.size() * 4);
    for (float value : vector) {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        // Shifting emits the lowest byte first whatever the host's byte order. 1.0 has the bits
        // 0x3F800000 and is stored as 00 00 80 3F.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(bits >> shift));
    }
    return bytes;
}

}  // namespace halvo
